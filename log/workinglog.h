#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <memory>

class QLockFile;

namespace tilt {

// The working log of one running console, held for it alone by a lock file next to it
// (".<name>.lock"), and the logs that earlier runs left behind.
//
// A console takes the first working name that no running console holds: "倾角数据记录.txt",
// then "倾角数据记录 (2).txt", "倾角数据记录 (3).txt", ... A lock whose console is gone (killed,
// crashed, the machine lost power) is taken over. Before the name is used, a working log that
// a run left behind with records in it is kept under "倾角数据记录 未结束 <date> <hh>.<mm>.txt",
// from its last change, never replacing a file: the new run starts with an empty log and no
// record of the old one is lost. A log that another running console holds is never touched.
class WorkingLogClaim {
public:
    struct Leftover {
        QString path;    // the working log a run left behind
        QString keptAs;  // where its records are now; empty when it could not be moved (it stays)
    };
    // A working name that a running console holds, as its lock file tells.
    struct Holder {
        QString fileName;
        qint64 pid = 0;
        QString host;
    };

    explicit WorkingLogClaim(QString dir);
    ~WorkingLogClaim();
    WorkingLogClaim(const WorkingLogClaim &) = delete;
    WorkingLogClaim &operator=(const WorkingLogClaim &) = delete;

    // Takes a working name and keeps the leftovers. A folder where no lock file can be made
    // gives the first name that holds no records, unheld (isHeld() false).
    void claim();

    QString fileName() const { return m_fileName; }
    QString path() const;
    bool isHeld() const;
    // The leftover working logs found, in the order they were met.
    const QList<Leftover> &leftovers() const { return m_leftovers; }
    // Lock files that named no running console and could not be read (not written by a
    // console); each was taken over.
    const QStringList &foreignLocks() const { return m_foreignLocks; }
    // Lock files that no console wrote and that cannot be taken over (a folder or a link
    // stands in their place): their names were passed over.
    const QStringList &stuckLocks() const { return m_stuckLocks; }
    // The names passed over because a running console holds them, in order.
    const QList<Holder> &holders() const { return m_holders; }

    // Lets the name go, at the end of the run (after the log was archived or left in place).
    void release();

    // The lock file of a working log name.
    static QString lockPath(const QString &dir, const QString &fileName);

private:
    // Holds `lock` when no running console does; a lock file that cannot be read and is not
    // new is taken over. False when the name is held (its holder goes to `holder` when one is
    // given), or no lock file can be made.
    bool tryHold(QLockFile &lock, const QString &path, bool *noLockPossible, Holder *holder = nullptr);
    // Keeps `path` under its "未结束" name when it holds records. False when it holds records
    // and could not be moved.
    bool keepLeftover(const QString &path);

    QString m_dir;
    QString m_fileName;
    std::unique_ptr<QLockFile> m_lock;
    QList<Leftover> m_leftovers;
    QStringList m_foreignLocks;
    QStringList m_stuckLocks;
    QList<Holder> m_holders;
};

} // namespace tilt
