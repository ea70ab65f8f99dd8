#pragma once

#include "base/outputcounts.h"
#include "readings/reading.h"

#include <QString>
#include <QtGlobal>

namespace tilt {

// One place the readings of a run go after the decode and the log: CSV, MQTT, the trend
// store's feed, alarm rules. The reading path calls it on the poller's thread, for every
// reading, in the order they came.
//
// The poller's thread must never wait: take() returns at once, never waiting for I/O nor for a
// lock that another thread holds across I/O. An output that does I/O hands the reading to the
// output engine (base/outputengine.h): its bounded queue and thread, its retry, its bound (spill
// or drop) and its end, with the counts every output gives alike. What it drops is said once, in
// its problem line, and counted; never silently.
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
