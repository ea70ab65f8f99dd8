#include "record/influxoutput.h"

namespace tilt::record {

OutputCounts InfluxOutput::counts() const
{
    const historian::InfluxWriter::Figures f = m_writer.figures();
    OutputCounts c;
    c.taken = f.taken;
    c.written = f.written;
    // A line the server rejects is lost to this output as one it gave up on.
    c.dropped = f.dropped + f.rejected;
    if (f.finished)
        c.spilled = f.held;
    else
        c.held = f.held;
    c.failing = f.failing;
    if (f.spilled > 0 || f.spooled > 0)
        c.spillPath = m_spoolDir;
    c.problem = f.problem;
    return c;
}

} // namespace tilt::record
