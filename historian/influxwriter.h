#pragma once

#include "historian/influxconfig.h"
#include "readings/reading.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace tilt::historian {

class InfluxWorker;
class Spool;

// Readings into the database as line protocol, on a thread of its own: take() only hands the
// reading over, so the poller's thread never waits for the network or the disk.
//
// Lines go out in order, in batches of up to kBatchLines or every kFlushMs, one request at a
// time; the thread takes the readings in at the same pace, so that it wakes once a second, not
// at every reading. A request that fails (no answer, a 5xx, too many requests) is sent again after a
// back-off of 0.5 s growing to 30 s; while it fails, lines are held: up to kHoldLines in
// memory, then the oldest are spilled, in order, to the spool folder (at most
// InfluxConfig::spoolMaxBytes; what does not fit is dropped and counted). The spool outlives
// the run (what is held at the end is spilled too) and is sent before anything newer.
// A refusal of the whole database (401, 403, 404: a wrong database, user or token) is said
// once with the server's words; the lines are held and the request tried once a minute. Any
// other 4xx (a line the server will not take) rejects that batch: it is counted and never
// sent again.
class InfluxWriter {
public:
    static constexpr qsizetype kBatchLines = 5000;
    static constexpr int kFlushMs = 1000;
    static constexpr qsizetype kHoldLines = 100000;
    // Readings handed over and not yet taken in by the writer's thread (one held up by a disk
    // that does not answer, say) are bounded too; past it they are dropped and counted.
    static constexpr qsizetype kIncomingLimit = 100000;
    static constexpr qsizetype kWakeAt = 1000;

    explicit InfluxWriter(InfluxConfig config);
    ~InfluxWriter();
    InfluxWriter(const InfluxWriter &) = delete;
    InfluxWriter &operator=(const InfluxWriter &) = delete;

    // Opens the spool (what a run before left in it is sent first) and starts the thread.
    bool start(QString *error);
    // Any thread.
    void take(const Reading &reading);
    // Sends what waits for up to `waitMs`, spills the rest to the spool, ends the thread.
    void stop(int waitMs);

    // The readings taken in this run: taken == written + held + dropped + rejected at any time.
    // What an earlier run left in the spool is counted apart.
    struct Figures {
        qint64 taken = 0;
        qint64 written = 0;   // acknowledged by the server
        qint64 held = 0;      // waiting: in memory or in the spool
        qint64 spooled = 0;   // in the spool now (with an earlier run's)
        qint64 spilled = 0;   // written to the spool in all
        qint64 dropped = 0;   // past the spool's bound, or lost with a spool that cannot be written
        qint64 rejected = 0;  // refused by the server as bad lines
        bool failing = false; // the last request failed
        bool finished = false; // stop() is over: what is held is in the spool for the next run
        QString problem;      // while failing: what the server or the network said
        qint64 earlierWaiting = 0; // an earlier run's lines still in the spool
        qint64 earlierWritten = 0;
        qint64 earlierLost = 0;    // rejected, or in a spool file that could not be read
        qint64 incoming = 0;       // of held, handed over and not yet taken in by the thread
    };
    Figures figures() const;
    // What the operator should hear (a failure, a refusal, the return), each said once; taken
    // off here by the thread that reports it.
    QStringList takeNotes();

    // For tests: how long a request may go without an answer (10 s by default).
    static void setRequestTimeoutForTesting(int ms);

private:
    friend class InfluxWorker;
    void addNote(const QString &text);

    InfluxConfig m_config;
    std::unique_ptr<Spool> m_spool;
    std::unique_ptr<QThread> m_thread;
    InfluxWorker *m_worker = nullptr;

    mutable std::mutex m_mutex;
    std::vector<Reading> m_incoming;
    qint64 m_droppedIncoming = 0;
    Figures m_figures;
    QStringList m_notes;
    bool m_stopped = false;
};

} // namespace tilt::historian
