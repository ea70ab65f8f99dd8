/*
 * Turns the command line into SimOptions, or into one line of complaint. parseOptions walks the
 * arguments in order: bare flags it sets itself, and any other option it looks up in the table of
 * valueOptions, whose setter checks the value and stores it. A setter returns an empty string for
 * success and the complaint otherwise, and the first complaint ends the parse. Only after the last
 * argument does contradictions compare the options with each other, so their order does not matter
 * there. helpText prints the limits kMinPeriodMs and kMaxBurstBytes that the setters check.
 */
#include "sim/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "protocol/quoted.h"
#include "sim/sensormodel.h"

namespace tilt::sim {

namespace {

// True only when the whole text is one decimal number that fits T. from_chars skips no blanks and
// takes no plus sign, and for an unsigned T no minus either. The test on ptr refuses a rest: "12x"
// stops at the x. In that case `out` already holds 12, so callers must not use it after false.
template <typename T>
bool parseWhole(std::string_view text, T &out)
{
    if (text.empty())
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool parseReal(std::string_view text, double &out)
{
    if (text.empty())
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // from_chars also reads "inf" and "nan". Refusing them here lets realIn rely on its two
    // comparisons, which a NaN would slip through.
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

// Reads `value` into `out` or returns the complaint about it.
template <typename T>
std::string wholeIn(std::string_view name, std::string_view value, T low, T high, T &out)
{
    // Parsed into a local, so `out` keeps its earlier value, such as a default, when the text is
    // bad or out of range.
    T v{};
    if (!parseWhole(value, v) || v < low || v > high)
        return std::string(name) + ": expected a whole number from " + std::to_string(low) + " to "
            + std::to_string(high) + ", got " + quoted(value);
    out = v;
    return {};
}

std::string realIn(std::string_view name, std::string_view value, double low, double high, double &out)
{
    double v = 0;
    if (!parseReal(value, v) || v < low || v > high) {
        const auto num = [](double d) {
            std::string s = std::to_string(d);
            // to_string writes six decimals, so 0.5 comes as "0.500000" and is cut to "0.5". For
            // 86400 the zeros go only as far as the point, which protects those of the number
            // itself; the point is then removed, leaving "86400".
            s.erase(s.find_last_not_of('0') + 1);
            if (s.ends_with('.'))
                s.pop_back();
            return s;
        };
        return std::string(name) + ": expected a number from " + num(low) + " to " + num(high)
            + ", got " + quoted(value);
    }
    out = v;
    return {};
}

std::string anglesFrom(std::string_view value, std::optional<FixedAngles> &out)
{
    // Split at the first comma only. In "1,2,3" the second part is "2,3", which parseReal refuses
    // because of the rest, so extra numbers need no test of their own.
    const std::size_t comma = value.find(',');
    FixedAngles a;
    if (comma == std::string_view::npos || !parseReal(value.substr(0, comma), a.x)
        || !parseReal(value.substr(comma + 1), a.y))
        return "--angles: expected X,Y in degrees, e.g. 1.5,-0.25, got " + quoted(value);
    out = a;
    return {};
}

std::string pathFrom(std::string_view name, std::string_view value, std::string &out)
{
    // Only emptiness is tested, as in `--link=`; whether the path can be used is not looked at
    // while parsing.
    if (value.empty())
        return std::string(name) + ": expected a path";
    out = std::string(value);
    return {};
}

// "2" or "1,2,3": addresses 0..255, each once.
std::string addressList(std::string_view name, std::string_view value, std::vector<std::uint8_t> &out)
{
    // Starts from an empty list, so an option given again replaces its earlier list instead of
    // adding to it.
    out.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = value.find(',', from);
        // Without a further comma the npos length takes all that is left. After a trailing comma,
        // as in "1,", `from` equals the length and the item is empty, which wholeIn refuses. An
        // empty value fails the same way, so success means at least one address.
        const std::string_view item = value.substr(from, comma == std::string_view::npos ? comma : comma - from);
        unsigned a = 0;
        if (std::string e = wholeIn<unsigned>(name, item, 0, 255, a); !e.empty())
            return e;
        if (std::find(out.begin(), out.end(), std::uint8_t(a)) != out.end())
            return std::string(name) + ": address " + std::to_string(a) + " given twice";
        // The narrowing loses nothing, since wholeIn has already held the number to 0..255.
        out.push_back(std::uint8_t(a));
        if (comma == std::string_view::npos)
            return {};
        from = comma + 1;
    }
}

// "3=7" or "3=7,4=9": the sensor at 3 puts 7 into its replies.
std::string addressPairs(std::string_view name, std::string_view value,
                         std::vector<std::pair<std::uint8_t, std::uint8_t>> &out)
{
    out.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = value.find(',', from);
        const std::string_view item = value.substr(from, comma == std::string_view::npos ? comma : comma - from);
        // Split at the first equals sign; a second one, as in "3=7=8", stays in the right part and
        // makes its parse fail.
        const std::size_t eq = item.find('=');
        unsigned a = 0;
        unsigned b = 0;
        // Both numbers are read as unsigned and then compared with 255. Read this way, 300 is seen
        // as 300 and refused, not wrapped to 44.
        if (eq == std::string_view::npos || !parseWhole(item.substr(0, eq), a) || !parseWhole(item.substr(eq + 1), b)
            || a > 255 || b > 255)
            return std::string(name) + ": expected ADDRESS=REPLY_ADDRESS pairs such as 3=7, got " + quoted(value);
        // Unlike addressList, this takes a repeated address: "3=7,3=8" stores both pairs in the
        // order given.
        out.emplace_back(std::uint8_t(a), std::uint8_t(b));
        if (comma == std::string_view::npos)
            return {};
        from = comma + 1;
    }
}

// The upper bound for the frame-count options, 4294967295, although the counts themselves are
// parsed as 64-bit numbers.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

using Setter = std::function<std::string(std::string_view, SimOptions &)>;

// The row of a rate option: a share from 0 to 1 into `field`, its error named by the option.
std::pair<const std::string_view, Setter> rateOption(std::string_view name, double SimOptions::*field)
{
    // The setter keeps `name` as a view, not a copy, and lives in the static table until exit. The
    // name passed in must therefore be a string literal or last as long. The member pointer lets
    // one body serve every rate field.
    return {name, [name, field](std::string_view v, SimOptions &o) { return realIn(name, v, 0, 1, o.*field); }};
}

// One row per option that takes a value, built at the first call and shared afterwards. The keys
// are views of literals. A new option needs its row here and, separately, its text in helpText; a
// flag without a value belongs in parseOptions instead.
const std::map<std::string_view, Setter> &valueOptions()
{
    static const std::map<std::string_view, Setter> table{
        {"--address", [](std::string_view v, SimOptions &o) {
             std::string e = addressList("--address", v, o.addresses);
             // front() is valid here because a list that parsed without complaint has at least one
             // item.
             if (e.empty())
                 o.address = o.addresses.front();
             // A single address lives in `address` alone, and the list is filled only for several.
             // So "3" gives address 3 and an empty list, while "3,4" gives address 3 and the list
             // 3, 4. Code that asks which sensors exist must look at both, as onLine does.
             if (o.addresses.size() == 1)
                 o.addresses.clear();
             return e;
         }},
        {"--silent-address", [](std::string_view v, SimOptions &o) {
             return addressList("--silent-address", v, o.silentAddresses);
         }},
        {"--reply-address", [](std::string_view v, SimOptions &o) {
             return addressPairs("--reply-address", v, o.replyAddresses);
         }},
        {"--seed", [](std::string_view v, SimOptions &o) {
             // The type is named explicitly because the literal 0 is an int and would clash with
             // the 64-bit bounds when T is deduced. The full 64-bit range is accepted.
             return wholeIn<std::uint64_t>("--seed", v, 0, std::numeric_limits<std::uint64_t>::max(), o.seed);
         }},
        {"--angles", [](std::string_view v, SimOptions &o) { return anglesFrom(v, o.angles); }},
        {"--pace", [](std::string_view v, SimOptions &o) -> std::string {
             if (v == "byte")
                 o.pace = Pace::Byte;
             else if (v == "frame")
                 o.pace = Pace::Frame;
             else
                 return "--pace: expected byte or frame, got " + quoted(v);
             return {};
         }},
        {"--period-ms", [](std::string_view v, SimOptions &o) {
             int ms = 0;
             std::string e = wholeIn("--period-ms", v, kMinPeriodMs, 60000, ms);
             if (e.empty())
                 o.periodMs = ms;
             return e;
         }},
        {"--idle-exit", [](std::string_view v, SimOptions &o) {
             return realIn("--idle-exit", v, 0, 86400, o.idleExitSeconds);
         }},
        {"--link", [](std::string_view v, SimOptions &o) { return pathFrom("--link", v, o.linkPath); }},
        {"--trace", [](std::string_view v, SimOptions &o) { return pathFrom("--trace", v, o.tracePath); }},
        {"--stats", [](std::string_view v, SimOptions &o) { return pathFrom("--stats", v, o.statsPath); }},
        rateOption("--bad-checksum-rate", &SimOptions::badChecksumRate),
        rateOption("--crc-error-rate", &SimOptions::crcErrorRate),
        rateOption("--exception-rate", &SimOptions::exceptionRate),
        rateOption("--silence-rate", &SimOptions::silenceRate),
        rateOption("--split-rate", &SimOptions::splitRate),
        {"--split-pause-ms", [](std::string_view v, SimOptions &o) {
             return wholeIn("--split-pause-ms", v, 1, 1000, o.splitPauseMs);
         }},
        rateOption("--noise-rate", &SimOptions::noiseRate),
        rateOption("--back-to-back-rate", &SimOptions::backToBackRate),
        {"--burst", [](std::string_view v, SimOptions &o) {
             return wholeIn<std::size_t>("--burst", v, 1, kMaxBurstBytes, o.burstBytes);
         }},
        {"--hangup-after", [](std::string_view v, SimOptions &o) {
             // hangupAfter can be unset, which contradictions tests for, while wholeIn fills a
             // plain number. The local bridges the two, and the option becomes set only when the
             // value was good. Zero is refused, so a set value is at least 1.
             std::uint64_t n = 0;
             std::string e = wholeIn<std::uint64_t>("--hangup-after", v, 1, kMaxCount, n);
             if (e.empty())
                 o.hangupAfter = n;
             return e;
         }},
        {"--usb-latency", [](std::string_view v, SimOptions &o) {
             int ms = 0;
             std::string e = wholeIn("--usb-latency", v, 1, 255, ms);
             if (e.empty())
                 o.usbLatencyMs = ms;
             return e;
         }},
        {"--max-frames", [](std::string_view v, SimOptions &o) {
             std::uint64_t n = 0;
             std::string e = wholeIn<std::uint64_t>("--max-frames", v, 1, kMaxCount, n);
             if (e.empty())
                 o.maxFrames = n;
             return e;
         }},
    };
    return table;
}

// Rules that span several options, returning the first one broken or an empty string. It expects
// the finished options: called between two arguments, it would refuse a --silent-address that
// stands before its --address.
std::string contradictions(const SimOptions &o)
{
    // A tolerance for rates such as 0.7 + 0.3 that add up to 1 only in decimal.
    if (o.badChecksumRate + o.splitRate + o.backToBackRate > 1 + 1e-9)
        return "--bad-checksum-rate, --split-rate and --back-to-back-rate add up to more than 1";
    if (o.crcErrorRate + o.exceptionRate + o.silenceRate > 1 + 1e-9)
        return "--crc-error-rate, --exception-rate and --silence-rate add up to more than 1";
    // Each rate is already held to 0..1, so a sum above 0 means that at least one of them was
    // given a share.
    if (!o.modbus && o.crcErrorRate + o.exceptionRate + o.silenceRate > 0)
        return "--crc-error-rate, --exception-rate and --silence-rate are faults of --modbus";
    if (o.modbus) {
        const auto slave = [](std::uint8_t a) { return a >= 1 && a <= 247; };
        // Address 0 is the broadcast address in Modbus and 248 to 255 are reserved. `address` is
        // tested apart from the list because the list is empty for a single sensor.
        if (!slave(o.address) || !std::all_of(o.addresses.begin(), o.addresses.end(), slave))
            return std::string("--modbus: a slave's address is 1..247");
    }
    const auto onLine = [&o](std::uint8_t a) {
        return a == o.address || std::find(o.addresses.begin(), o.addresses.end(), a) != o.addresses.end();
    };
    for (std::uint8_t a : o.silentAddresses)
        if (!onLine(a))
            return "--silent-address " + std::to_string(a) + " is not one of --address";
    // Only the sensor's own address has to be on the line; the one it puts into its replies may be
    // any byte.
    for (const auto &[a, b] : o.replyAddresses)
        if (!onLine(a))
            return "--reply-address " + std::to_string(a) + " is not one of --address";
    // Equal counts pass: a hangup after frame 5 is reached with at most 5 frames, but one after
    // frame 6 is not.
    if (o.hangupAfter && o.maxFrames && *o.hangupAfter > *o.maxFrames)
        return "--hangup-after " + std::to_string(*o.hangupAfter) + " never comes with --max-frames "
            + std::to_string(*o.maxFrames);
    return {};
}

} // namespace

// Reads the arguments from left to right and stops at the first complaint, leaving in `options`
// what was set before it. A repeated option overwrites its earlier value. The caller has to look
// at `error` before `help` and `version`, as either may be set already when a later argument
// fails.
ParseResult parseOptions(std::span<const std::string_view> args)
{
    ParseResult r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inlineValue;
        // Only the first equals sign separates name and value, so `--reply-address=3=7` gives the
        // value "3=7". Arguments without the double dash are left whole.
        if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (arg == "--help" || arg == "-h" || arg == "--verbose" || arg == "--version" || arg == "--modbus") {
            // The optional tells an empty value from none, so `--help=` is refused as well.
            if (inlineValue) {
                r.error = std::string(arg) + " takes no value";
                return r;
            }
            if (arg == "--verbose")
                r.options.verbose = true;
            else if (arg == "--modbus")
                r.options.modbus = true;
            else if (arg == "--version")
                r.version = true;
            else
                r.help = true;
            continue;
        }
        const auto &table = valueOptions();
        const auto it = table.find(arg);
        if (it == table.end()) {
            r.error = arg.starts_with("-") ? "unknown option " + quoted(arg) + " (see --help)"
                                           : "unexpected argument " + quoted(arg) + " (see --help)";
            return r;
        }
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it begins with, which `--angles -1.5,0` needs.
            // Advancing `i` keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            r.error = std::string(arg) + ": expected a value";
            return r;
        }
        r.error = it->second(value, r.options);
        if (!r.error.empty())
            return r;
    }
    // With --help or --version the combination is not checked, so either still works beside
    // conflicting options. Bad names and values have already been refused above.
    if (!r.help && !r.version)
        r.error = contradictions(r.options);
    return r;
}

std::string helpText()
{
    std::string speeds;
    // Speeds count from 1, and the "0x0" prefix gives a correct code only while they have one
    // digit.
    for (int s = 1; s <= kSpeedCount; ++s) {
        const int ms = speedPeriodMs(s);
        // Integer division rounds the rate down when the period does not divide 1000: 300 ms would
        // show as 3 Hz.
        speeds += "  speed " + std::to_string(s) + "  (code 0x0" + std::to_string(s) + ")  "
            + std::to_string(1000 / ms) + " Hz, a frame every " + std::to_string(ms) + " ms\n";
    }
    // Adjacent literals merge into one, and each plus brings in a value known to the code.
    // Defaults and the other ranges are plain text here, so a change to them in the options or
    // setters must be repeated by hand. The line times follow from 10 bits a byte at 9600 baud:
    // 1.042 ms for one byte, 7.3 ms for 7 and 15.6 ms for 15.
    return "Usage: tilt-sensor-sim [options]\n"
           "\n"
           "A two-axis tilt sensor on a pseudo-terminal. The first line on standard output is the\n"
           "path of the terminal; open it as the serial port (9600 baud, 8N1). The sensor answers\n"
           "0xA0 with one frame, 0xA1 with frames at the current speed until another command,\n"
           "0x01..0x05 set the speed, 0xD0/0xD1/0xD2/0xBE zero the angles, 0xB6..0xBD are the\n"
           "calibration positions, 0xFF (any address) writes a new address.\n"
           "\n"
           "Sensor:\n"
           "  --address N[,N...]     address of the sensor, 0..255 (default 2); several addresses put\n"
           "                         as many sensors on the line, each answering only its own address,\n"
           "                         each tilted 0.5 and -0.25 degrees more than the one before it\n"
           "  --silent-address N[,N...]  sensors of --address that take commands but never answer\n"
           "  --reply-address A=B[,...]  the sensor at A puts B into its replies as their address\n"
           "  --angles X,Y           fixed angles in degrees, e.g. 1.5,-0.25, without noise\n"
           "                         (default: X = 3 sin(2 pi t / 20 s), Y = 2 cos(2 pi t / 27 s),\n"
           "                         each with noise of up to 0.004)\n"
           "  --seed N               seed of the noise and of the fault draws (default 1)\n"
           "\n"
           "Line:\n"
           "  --link PATH            make PATH a symbolic link to the terminal (parent folders are\n"
           "                         made; an existing link is replaced, a file or folder is not);\n"
           "                         removed at exit while it still points to the terminal\n"
           "  --pace byte|frame      byte: bytes leave at the line rate, 1.042 ms each (default);\n"
           "                         frame: each frame in one write\n"
           "  --period-ms MS         period of continuous output at every speed, "
        + std::to_string(kMinPeriodMs)
        + "..60000\n"
          "                         (default: by speed, see below)\n"
          "  --idle-exit S          end when the port was opened and then stays closed for more\n"
          "                         than S seconds (default 10; 0: never)\n"
          "\n"
          "Faults (a rate is the share of frames, 0..1, drawn from --seed):\n"
          "  --bad-checksum-rate R  the checksum byte is inverted (default 0)\n"
          "  --split-rate R         a pause of --split-pause-ms inside the frame (default 0)\n"
          "  --split-pause-ms MS    1..1000 (default 12)\n"
          "  --noise-rate R         1 to 6 random bytes and a 12 ms pause before the frame (default 0)\n"
          "  --back-to-back-rate R  the frame and the next reading leave with no gap (default 0)\n"
          "                         (bad checksum, split and back-to-back rates add up to 1 at most)\n"
          "  --burst N              at the first 0xA0 or 0xA1, N random bytes in one write and\n"
          "                         30 ms of silence before the frames, 1.."
        + std::to_string(kMaxBurstBytes)
        + "\n"
          "  --hangup-after N       close the line 200 ms after the N-th frame (a pty drops what\n"
          "                         the console has not read yet); the run then ends as after the\n"
          "                         console closed the port (see --idle-exit)\n"
          "  --max-frames N         send N frames at most; later requests get no answer\n"
          "  --usb-latency MS       deliver the bytes sent in bursts every MS ms (1..255), as a USB\n"
          "                         serial adapter whose latency timer is MS does (16 by default on\n"
          "                         Linux for FTDI chips); the trace keeps the times on the line,\n"
          "                         the stats count deliveries made late (usb_late)\n"
          "\n"
          "Modbus RTU (--modbus): each sensor of --address is a slave at its address (1..247) that\n"
          "answers functions 03 and 04 (8N1 timing; a request ends after 3.5 characters of silence):\n"
          "  input registers 0-1    X in degrees, float32, high word first\n"
          "  input registers 2-3    Y, the same\n"
          "  input register 4       the temperature in 0.1 degrees C, int16\n"
          "  holding registers 0-1  X in millidegrees, int32, high word first; 2-3 Y, the same\n"
          "  other registers: exception 2; other functions: exception 1; more than 125: exception 3\n"
          "  --crc-error-rate R     the reply's CRC is wrong (default 0)\n"
          "  --exception-rate R     exception 4, slave device failure, instead (default 0)\n"
          "  --silence-rate R       no reply (default 0); the three add up to 1 at most\n"
          "  (--silent-address sensors never answer; the frame faults above do not apply)\n"
          "\n"
          "Records:\n"
          "  --trace PATH           append a line per frame or junk block when its last byte is\n"
          "                         written: seq mono_ns kind hex x y, or seq mono_ns kind count\n"
          "  --stats PATH           counters as key=value lines, replaced at most every 100 ms\n"
          "                         while frames go out, and at exit\n"
          "  --verbose              log every command received and frame sent on stderr\n"
          "  --help                 this text\n"
          "  --version              the version\n"
          "\n"
          "Continuous output (0xA1) by speed; a frame takes 15.6 ms at 9600 baud, and a reply to\n"
          "0xA0 begins once the command's 7.3 ms on the wire are over:\n"
        + speeds
        + "\n"
          "Exit status: 0 after SIGINT, SIGTERM, SIGHUP or --idle-exit; 1 when the terminal cannot\n"
          "be made; 2 on bad options or a --link that would replace a file or folder.\n";
}

} // namespace tilt::sim
