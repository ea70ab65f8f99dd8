/*
 * Parses a line in either format, then copies its coordinates and validity into the fields both
 * share.
 */
#include "replay/linescanner.h"

namespace tilt {

bool parseLine(ReplayFormat format, std::string_view line, Parsed &p)
{
    if (format == ReplayFormat::Log) {
        // On failure x, y and ok keep their old values.
        if (!parseLogLine(line, p.log))
            return false;
        p.x = p.log.xMicroDeg;
        p.y = p.log.yMicroDeg;
        p.ok = !p.log.damaged;
        return true;
    }
    if (!parseCsvLine(line, p.csv))
        return false;
    p.x = p.csv.xMicroDeg;
    p.y = p.csv.yMicroDeg;
    p.ok = p.csv.checksumOk;
    return true;
}

} // namespace tilt
