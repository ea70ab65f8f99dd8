#pragma once

#include <QString>
#include <QtGlobal>

namespace tilt {

// What an output has done with the items (readings, records, events) it took since it started.
// Every item taken is in exactly one of the four states at any moment, so the counts always
// add up:
//   taken == written + held + dropped + spilled
// Every output and every summary counts in these words.
struct OutputCounts {
    qint64 taken = 0;   // handed to the output
    qint64 written = 0; // in its file, or sent (acknowledged, where the peer acknowledges), or run
    qint64 held = 0;    // in its queue or in flight: written or sent when it can be
    qint64 dropped = 0; // lost to a bound that was full, to an output that gave up, or refused
    qint64 spilled = 0; // moved out of memory into its rescue file: kept, but not where it writes
    // Of dropped: refused for good by the destination itself (a line a database will not take,
    // a program run that failed). The output names them in its own word.
    qint64 refused = 0;
    // Its latest write or send failed and it tries again (a folder gone, a broker away).
    bool failing = false;
    // The rescue file or folder, once an item went to it: where the user is told to look.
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
        refused += o.refused;
        failing = failing || o.failing;
        if (spillPath.isEmpty())
            spillPath = o.spillPath;
        if (problem.isEmpty())
            problem = o.problem;
        return *this;
    }
};

} // namespace tilt
