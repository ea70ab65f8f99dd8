/*
 * Turns the simulator's counters and transmitted units into text: the closing summary, the
 * key=value statistics and the trace lines. The formatters only build and return strings; the
 * simulator appends trace lines to a descriptor it holds open and hands the statistics to
 * writeFileAtomically(), which replaces the whole file. No state is kept between calls, so
 * sequence numbers and times come from the caller.
 */
#include "sim/records.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "protocol/measurement.h"
#include "sim/sensormodel.h"

namespace tilt::sim {

std::string summaryLine(const Counters &c)
{
    return "tilt-sensor-sim: sent " + std::to_string(c.frames()) + " frames (" + std::to_string(c.bad)
        + " bad checksum, " + std::to_string(c.split) + " split, " + std::to_string(c.backToBack)
        + " back-to-back), received " + std::to_string(c.commands) + " commands\n";
}

// The counters cover the whole line, while address, speed and streaming describe only the one
// model passed in.
std::string statsText(const Counters &c, const SensorModel &model, bool running)
{
    std::string s;
    const auto add = [&s](std::string_view key, std::uint64_t value) {
        s += key;
        s += '=';
        s += std::to_string(value);
        s += '\n';
    };
    add("frames", c.frames());
    add("ok", c.ok);
    add("bad", c.bad);
    add("split", c.split);
    add("b2b", c.backToBack);
    add("noise", c.noiseBlocks);
    add("noise_bytes", c.noiseBytes);
    add("burst_bytes", c.burstBytes);
    add("dropped", c.dropped);
    add("commands", c.commands);
    add("ignored", c.ignored);
    add("usb_late", c.usbLate);
    add("address", model.address());
    add("speed", std::uint64_t(model.speed()));
    add("streaming", model.streaming() ? 1 : 0);
    add("running", running ? 1 : 0);
    return s;
}

std::string traceHeader()
{
    return "# seq mono_ns kind then, for kind ok/bad/split/b2b, the 15 bytes in hex and the X and Y"
           " angles; for noise/burst, the byte count. mono_ns: CLOCK_MONOTONIC after the last byte\n";
}

std::string traceFrameLine(std::uint64_t seq, std::int64_t ns, UnitKind kind, std::span<const std::uint8_t> frame)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s = std::to_string(seq) + ' ' + std::to_string(ns) + ' ' + std::string(kindName(kind)) + ' ';
    for (std::uint8_t b : frame) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    // A span of any other size gets its hex but no angles; first<N>() needs at least N bytes, so
    // this test must come before it.
    if (frame.size() == kMeasurementFrameSize) {
        const Measurement m = decodeMeasurement(frame.first<kMeasurementFrameSize>());
        s += ' ' + angleText(m.xMilliDeg) + ' ' + angleText(m.yMilliDeg);
    }
    s += '\n';
    return s;
}

std::string traceBlockLine(std::uint64_t seq, std::int64_t ns, UnitKind kind, std::size_t count)
{
    return std::to_string(seq) + ' ' + std::to_string(ns) + ' ' + std::string(kindName(kind)) + ' '
        + std::to_string(count) + '\n';
}

bool writeFileAtomically(const std::string &path, std::string_view text)
{
    // The temporary file lies in the target's own directory, because rename() cannot cross file
    // systems; the process id keeps two running simulators from sharing it.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write() may take only part of the text, so the loop goes on from `done`; empty text skips it
    // and gives an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    // close() comes first in the condition so that the descriptor is released even after a short
    // write.
    const bool ok = ::close(fd) == 0 && done == text.size();
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace tilt::sim
