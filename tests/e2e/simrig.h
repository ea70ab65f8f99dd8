#pragma once

#include "app/mainwindow.h"
#include "tests/fixtures/simstats.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/waits.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

namespace tilt::test {

// Runs the event loop as the program's own loop runs it, until `done` holds or `timeoutMs` ran
// out; false then. QTest's waits sleep 10 ms between passes of the loop, which stretches the
// window's thread, which takes the replies and records them, to a pace no program of its own has.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = kWaitMs);
// Runs the event loop for `ms`.
void spinFor(int ms);

// QTRY_VERIFY and QTRY_COMPARE with the event loop of spinUntil.
#define TILT_TRY_VERIFY(expr)                                                                      \
    QVERIFY2(::tilt::test::spinUntil([&] { return bool(expr); }), "timed out waiting for " #expr)
#define TILT_TRY_COMPARE(actual, expected)                                                         \
    do {                                                                                           \
        ::tilt::test::spinUntil([&] { return (actual) == (expected); });                           \
        QCOMPARE(actual, expected);                                                                \
    } while (false)

// One unit on the line, as the simulator's trace records it when its last byte was written.
struct TraceUnit {
    enum class Kind { Ok, Bad, Split, BackToBack, Noise, Burst };
    Kind kind = Kind::Ok;
    QByteArray bytes; // the 15 bytes of a frame; empty for noise and bursts, whose bytes are junk
    qsizetype size = 0;
    QString x, y;     // a frame's angles as the trace writes them, "0.000" with a point
    qint64 ns = 0;    // CLOCK_MONOTONIC when its last byte was written

    bool isFrame() const { return kind != Kind::Noise && kind != Kind::Burst; }
};

QList<TraceUnit> readTrace(const QString &path);
// CLOCK_MONOTONIC in ns, the simulator's trace clock.
qint64 monoNs();

// One run of tilt-sensor-sim on a pseudo-terminal of its own, linked where the console looks
// for a port, with its trace and stats files in `recordDir`. Stopped when it goes away.
class SimProcess {
public:
    SimProcess(const QString &linkPath, const QString &recordDir, const QStringList &options);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Started, its terminal named on stdout and linked at `linkPath`.
    bool isReady() const { return m_ready; }
    QString slavePath() const { return m_slavePath; }

    QList<TraceUnit> trace() const { return readTrace(m_tracePath); }
    QMap<QString, qulonglong> stats() const { return readStats(m_statsPath); }
    // Everything it wrote to stderr so far: with --verbose, every command and frame.
    QString errors();
    // SIGTERM, then the exit. False when it did not end.
    bool stop();

private:
    QProcess m_process;
    QString m_slavePath;
    QString m_tracePath;
    QString m_statsPath;
    QByteArray m_stderr;
    bool m_ready = false;
};

// A reply the console received, with what it showed and stamped right after it, or a run of
// bytes it dropped (no bytes, only their count).
struct ReadBlock {
    QByteArray bytes;
    qsizetype size = 0;
    qint64 ns = 0; // CLOCK_MONOTONIC when the console took it
    QString stampDate;
    QString stampTime;
    QString verdict; // Label8
    QString hexDump; // Label1
    QString address; // Label7
    QString xAngle;  // Label4
    QString yAngle;  // Label5
};

// How the replies the console received line up with the units the trace says went out: every
// frame of the trace is received whole and in order, damaged or not, and what was dropped is
// exactly the trace's noise and bursts. The one excuse: noise whose bytes and the start of the
// frame after it XOR to 0 are a reply to the console (one noise in 256), and that frame is lost.
struct Accounting {
    QString error;          // empty when the blocks hold exactly the bytes of the trace, in order
    QList<int> alone;       // trace indices of frames that were read as a block of their own
    QList<int> records;     // block indices of the 15-byte blocks: the ones the console decodes
    QList<int> recordUnits; // for each of those, the trace index of its frame when it came alone; else -1
    int misframed = 0;      // replies that are not the trace's next frame
    int unexcused = 0;      // of those, replies that no noise before them explains
    QString detail;         // what the misframed blocks held, for a message
};

// The pause of a split frame, as the simulator's --split-pause-ms gives it.
inline constexpr int kSimSplitPauseMs = 12;

// A console as the operator starts it, on the offscreen platform, with the simulated sensor
// on its port 1: a HOME of its own, the simulator linked as COM1 before the window starts up.
class SimRig {
public:
    explicit SimRig(const QStringList &simOptions = {});
    ~SimRig();
    SimRig(const SimRig &) = delete;
    SimRig &operator=(const SimRig &) = delete;

    // The simulator runs and the console opened its port at start-up.
    bool isReady() const;

    Vestrana &window() { return *m_window; }
    Console &console() { return m_window->console(); }
    SimProcess &sim() { return *m_sim; }
    TestHome &home() { return m_home; }
    // Stops the simulator and starts another on the same link; its trace is a file of its own.
    SimProcess &replaceSim(const QStringList &simOptions);

    void click(const char *name);
    // Selects the box's text and types `text` over it, key by key.
    void typeInto(const char *name, const QString &text);
    // A label's, a button's or a text box's text.
    QString text(const char *name) const;

    const QList<ReadBlock> &blocks() const { return m_blocks; }
    // The times (CLOCK_MONOTONIC ns) at which a 1 ms timer of the event loop fired: where they
    // leave a gap, the loop did not run.
    const QList<qint64> &beats() const { return m_beats; }

    // Waits until the simulator sends no more (its continuous output over, its trace still for
    // longer than its stats take to catch up, and at least `frames` frames in it) and the console
    // has read every byte that the simulator's trace says went out since `sinceBlock`.
    bool waitUntilAllReceived(qsizetype sinceBlock = 0, qsizetype frames = 0);

    QString logPath() const;
    // The lines of a log (the working log by default), decoded from GBK, without their CR LF.
    // A line without CR LF ends the list with a line "<no CR LF>".
    QStringList logLines(const QString &path = QString()) const;

private:
    void start(const QStringList &simOptions);

    TestHome m_home;
    QTemporaryDir m_records;
    int m_simRuns = 0;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<Vestrana> m_window;
    QList<ReadBlock> m_blocks;
    QList<qint64> m_beats;
    QTimer m_beat;
};

// `blocks` from `firstBlock` on against the whole of `trace`; `beats` are the times the event
// loop ran (SimRig::beats()).
Accounting account(const QList<TraceUnit> &trace, const QList<ReadBlock> &blocks, const QList<qint64> &beats,
                   qsizetype firstBlock = 0, int splitPauseMs = kSimSplitPauseMs);

// The record line the log must hold for a 15-byte block decoded as record `recordNo`, marked
// when the block's checksum fails.
QString expectedRecord(qint64 recordNo, const ReadBlock &block);

// `text` as the log holds it: GBK, with the plain ASCII forms of what GBK cannot hold.
QString logged(const QString &text);

// The angle text of a big-endian signed thousandths word, with the locale's separator.
QString angleText(const QByteArray &frame, int offset);
// A trace angle ("-1.250") with the locale's decimal separator.
QString localAngle(const QString &traceText);
// "AA AA C 2 ...": every byte in upper-case hex without leading zeros, each followed by a space.
QString hexDumpOf(const QByteArray &bytes);

} // namespace tilt::test
