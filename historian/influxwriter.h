#pragma once

#include "base/outputengine.h"
#include "historian/influxconfig.h"
#include "readings/reading.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace tilt::historian {

// Readings into the database as line protocol, an output of the output engine
// (base/outputengine.h): take() makes the reading's line and hands it over, so the poller's
// thread never waits for the network or the disk. The engine holds, retries with its back-off
// (0.5 s growing to 30 s), spills and ends; its line says a failure and its counts are the
// writer's (OutputCounts, the lines the server rejects as `refused`).
//
// The writer's own part is one batch of lines as one HTTP request, and what the server's answer
// means:
// - Lines go out in order, up to kBatchLines a request, gathered for up to kFlushMs.
// - No answer, a 5xx, 408 or 429: sent again after the back-off.
// - 401, 403, 404 or a redirect (a wrong database, user, token or address): said with the
//   server's words, the lines held and the request tried again once a minute, so that nothing
//   is lost while it is put right.
// - 413 (too large): smaller requests from then on.
// - Any other 4xx (a line the server will not take): that batch is rejected, said once for each
//   status, counted and never sent again.
// Its rescue file is the spool (historian/spool.h): while requests fail, up to the hold limit
// (kHoldLines) waits in memory and the oldest beyond it go to the spool in segments of
// kBatchLines; what the spool's bound cannot take is dropped and counted. The spool outlives the
// run (what is held at the end goes there) and is sent before anything newer, also by the next
// run, whose counts leave an earlier run's lines apart.
class InfluxWriter {
public:
    static constexpr qsizetype kBatchLines = 5000;
    static constexpr int kFlushMs = 1000;
    static constexpr qsizetype kHoldLines = 100000;

    explicit InfluxWriter(InfluxConfig config);
    ~InfluxWriter();
    InfluxWriter(const InfluxWriter &) = delete;
    InfluxWriter &operator=(const InfluxWriter &) = delete;

    // Before start(): the most lines held in memory while requests fail; the spool takes them
    // in segments of kBatchLines, or of this many where it is fewer.
    void setHoldLimit(qsizetype lines) { m_holdLimit = std::max<qsizetype>(1, lines); }
    // Opens the spool (what a run before left in it is sent first) and starts the thread.
    bool start(QString *error);
    // Any thread.
    void take(const Reading &reading);
    // Sends what waits for up to `waitMs`, spills the rest to the spool, ends the thread.
    void stop(int waitMs);

    // The counts of the lines taken in this run, as every output gives them: in the spool is
    // spilled, and rejected by the server is refused (of dropped).
    OutputCounts counts() const;

    // The same in the writer's words: taken == written + held + dropped + rejected at any time,
    // held counting the spool's lines of this run. What an earlier run left in the spool is
    // counted apart.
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
        QString problem;      // while failing: the engine's line, with what the server or the network said
        qint64 earlierWaiting = 0; // an earlier run's lines still in the spool
        qint64 earlierWritten = 0;
        qint64 earlierLost = 0;    // rejected, or in a spool file that could not be read
    };
    Figures figures() const;
    // What the operator should hear (a failure and the return, a rejection, the spool), each
    // said once; taken off here by the thread that reports it.
    QStringList takeNotes();

    // For tests: how long a request may go without an answer (10 s by default).
    static void setRequestTimeoutForTesting(int ms);

private:
    class Server;
    void addNote(const QString &text);
    void onTurn();

    InfluxConfig m_config;
    qsizetype m_holdLimit = kHoldLines;
    std::unique_ptr<Server> m_server;
    std::unique_ptr<OutputEngine<QByteArray>> m_engine;
    std::mutex m_clockMutex;
    SeriesClock m_clock;
    bool m_saidFailing = false; // the engine's thread

    mutable std::mutex m_notesMutex;
    QStringList m_notes;
};

} // namespace tilt::historian
