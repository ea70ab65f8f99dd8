#pragma once

#include "pipeline/readingoutput.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tilt::record {

// The readings as CSV rows (readings/csvwriter.h), appended to a file or written to standard
// output for the path "-", on a thread of its own behind a bounded queue: a pipe whose reader
// stalls, or a slow or full disk, holds up only this thread.
//
// Each row goes to the system as soon as the thread finds it (no buffering of the C stream on
// a pipe). Rows stay whole: after a short write (a disk that fills), the rest of the row is
// written first when the file takes bytes again, so no row is ever glued onto half of another.
// A write that fails is tried again a second later while rows wait; past kQueueLimit waiting
// rows, further ones are dropped and counted. A pipe whose reader has gone (EPIPE) stops the
// output for the run: said once in problem(), its waiting rows and every later one counted as
// dropped. The header is written when the file is new or empty, and on standard output.
class CsvOutput : public ReadingOutput {
public:
    CsvOutput() = default;
    ~CsvOutput() override;
    CsvOutput(const CsvOutput &) = delete;
    CsvOutput &operator=(const CsvOutput &) = delete;

    // Opens the file (creates it when missing) and starts the thread. False with `error` when
    // it cannot be opened.
    bool open(const QString &path, QString *error);

    QString name() const override { return QStringLiteral("csv"); }
    void take(const Reading &reading) override;
    OutputCounts counts() const override;
    // The file is opened anew by the thread, before its next row; a header goes first when it
    // is empty. Standard output stays as it is.
    void reopen() override;
    void finish(int waitMs) override;

    static constexpr qsizetype kQueueLimit = 100'000;

private:
    struct Row {
        QByteArray bytes;
        bool reading = true; // false: the header
    };

    void run();
    // Writes `bytes` whole or up to the first failure or the end of the run; what it wrote.
    // Sets `error` (errno) at a failure.
    qsizetype put(const QByteArray &bytes, int *error);
    int openFile(QString *error) const;
    QString where() const;

    QString m_path;
    bool m_stdout = false;
    int m_fd = -1;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;  // finish() waits on it for the queue to be written
    std::deque<Row> m_queue;
    qsizetype m_cut = 0;     // bytes of the head row already written: a short write cut it
    OutputCounts m_counts;
    bool m_reopen = false;
    bool m_finishing = false;
    bool m_stopped = false;  // the pipe's reader went: nothing more is written
    bool m_quit = false;
};

} // namespace tilt::record
