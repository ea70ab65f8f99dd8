#pragma once

#include "readings/reading.h"

#include <QString>
#include <QtGlobal>

namespace tilt {

// What an output has done with the readings it took since it started. Every reading taken is
// in exactly one of the four states at any moment, so the counts always add up:
//   taken == written + held + dropped + spilled
struct OutputCounts {
    qint64 taken = 0;   // handed to the output by take()
    qint64 written = 0; // in its file, or sent (acknowledged, where the peer acknowledges)
    qint64 held = 0;    // in its queue or in flight: written or sent when it can be
    qint64 dropped = 0; // lost to a bound that was full, or to an output that gave up
    qint64 spilled = 0; // moved out of memory into its rescue file: kept, but not where it writes
    // Its latest write or send failed and it tries again (a folder gone, a broker away).
    bool failing = false;
    // The rescue file, once a reading went to it: where the user is told to look.
    QString spillPath;
    // One line for the user while it fails or once it gave up; empty otherwise.
    QString problem;

    OutputCounts &operator+=(const OutputCounts &o)
    {
        taken += o.taken;
        written += o.written;
        held += o.held;
        dropped += o.dropped;
        spilled += o.spilled;
        failing = failing || o.failing;
        if (spillPath.isEmpty())
            spillPath = o.spillPath;
        if (problem.isEmpty())
            problem = o.problem;
        return *this;
    }
};

// One place the readings of a run go after the decode and the log: CSV, MQTT, the trend
// store's feed, alarm rules. The reading path calls it on the poller's thread, for every
// reading, in the order they came.
//
// The poller's thread must never wait: take() returns at once, never waiting for I/O nor for a
// lock that another thread holds across I/O. An output that does I/O hands the reading to a
// bounded queue of its own, served by a thread of its own, and counts what its bound cannot
// take (dropped, or spilled where it has a rescue file). What it drops is said once, in its
// problem line, and counted; never silently.
class ReadingOutput {
public:
    virtual ~ReadingOutput() = default;

    // A short name for the user's lines: "csv", "mqtt".
    virtual QString name() const = 0;

    // One reading; see above. Not called after finish().
    virtual void take(const Reading &reading) = 0;

    // A block of another size than a frame, which the path neither decodes nor records, in its
    // place among the readings; `monoNs` on the readings' steady clock. Only an output that
    // keeps the line's statistics has a use for it.
    virtual void blockDropped(qint64 /*monoNs*/, qint64 /*size*/) {}

    // The counts as they stand. Cheap and never waiting on I/O: the console and the recorder
    // ask for them about once a second, on the poller's thread.
    virtual OutputCounts counts() const = 0;

    // SIGHUP: an output with a file opens it anew (a log rotation tool moved it away).
    virtual void reopen() {}

    // The end of the run, once, on the poller's thread: what is held is written or sent for
    // up to `waitMs`, then what is still held is spilled or dropped and counted, so that held
    // is 0 afterwards. The only call that may block.
    virtual void finish(int waitMs) = 0;
};

} // namespace tilt
