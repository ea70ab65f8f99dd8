/*
 * Turns the program's arguments into a CommandLine or a single error text, and writes the help and
 * version texts. parseCommandLine() looks each argument up in the console's own table first and
 * then in Qt's, whose options are collected in qtArguments for Qt to read. Rules that span several
 * options are checked after the last argument. The own table also feeds helpText(), and its member
 * pointers tell the parser where a value goes. The first error ends the parsing, with what was
 * read so far left in the result.
 */
#include "app/commandline.h"

#include "protocol/quoted.h"
#include "version.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tilt {

namespace {

// A row of the table has exactly one of its flag, value and list pointers set, and the parser
// tells the kinds of option apart by which one it is.
constexpr ConsoleOption flag(std::string_view name, std::string_view shortName, std::string_view help,
                             bool CommandLine::*field)
{
    return {name, shortName, {}, help, field, nullptr};
}

constexpr ConsoleOption valued(std::string_view name, std::string_view valueName,
                                                std::string_view help, std::string CommandLine::*field)
{
    return {name, {}, valueName, help, nullptr, field};
}

// The console's own options, in the order --help lists them.
constexpr ConsoleOption kConsoleOptions[] = {
    flag("--help", "-h", "show this text and exit", &CommandLine::help),
    flag("--version", "", "show the version and exit", &CommandLine::version),
    flag("--trend", "", "open the trend window (also F2) at start-up", &CommandLine::trend),
    {"--view", "", "FILE...", "only the trend window on kept logs or CSV files", nullptr, nullptr, &CommandLine::view},
    valued("--png", "OUT.png", "with --view: draw the whole run to OUT.png without a window, exit", &CommandLine::png),
    valued("--csv", "OUT.csv", "with --view: write the run's readings to OUT.csv without a window", &CommandLine::csv),
    valued("--locale", "NAME", "with --view: read the logs' dates as locale NAME writes them", &CommandLine::locale),
    valued("--modbus", "MAP", "with --view: judge Modbus sensors' references by the ranges MAP gives", &CommandLine::modbus),
    valued("--size", "WxH", "with --png: the picture's size in pixels (default 1000x600)", &CommandLine::size),
};

// The options that QGuiApplication, QApplication and the xcb platform take from the
// arguments (Qt 6), by their one-dash names; Qt accepts two dashes as well.
struct QtOption {
    std::string_view name;
    // Decides whether the following argument is consumed. A wrong entry would make the parser
    // refuse an option's value as an unexpected argument, or swallow the next option.
    bool takesValue;
    // Set where the console wants the value for itself too; it is passed on to Qt all the same.
    std::string CommandLine::*field = nullptr;
};

// Names are written with one dash because the parser takes one off a two-dash argument before it
// looks here. An option in neither this table nor the joined ones below is refused, not passed on.
constexpr QtOption kQtOptions[] = {
    {"-platform", true, &CommandLine::platform},
    {"-display", true, &CommandLine::display},
    {"-platformpluginpath", true},
    {"-platformtheme", true},
    {"-plugin", true},
    {"-qwindowgeometry", true},
    {"-geometry", true},
    {"-qwindowtitle", true},
    {"-title", true},
    {"-qwindowicon", true},
    {"-icon", true},
    {"-session", true},
    {"-style", true},
    {"-stylesheet", true},
    {"-name", true},
    {"-visual", true},
    {"-reverse", false},
    {"-widgetcount", false},
    {"-testability", false},
    {"-sync", false},
    {"-nograb", false},
    {"-dograb", false},
};

// Qt options whose value is joined to the name.
constexpr std::array<std::string_view, 2> kQtJoinedOptions = {"-style=", "-qmljsdebugger="};

// What a picture may measure: the plots, their labels and the statistics beside them need the
// least; a poster of 10,000 pixels a side is the most.
constexpr std::pair<int, int> kMinPicture{640, 400};
constexpr int kMaxPicture = 10000;

} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ConsoleOption> consoleOptions()
{
    return kConsoleOptions;
}

// The arguments must come without the program's name, which would be refused as an unexpected
// argument.
CommandLineResult parseCommandLine(std::span<const std::string_view> args)
{
    CommandLineResult r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // "--name=value" for the console's options that take one.
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        // For "--png=a.png" the "=" is at 5 and the name is "--png". Without an "=" the position
        // is npos, and substr() gives the whole argument.
        const std::string_view name = arg.substr(0, equals);
        const auto own = std::find_if(std::begin(kConsoleOptions), std::end(kConsoleOptions),
                                      [name](const ConsoleOption &o) {
                                          return name == o.name || (!o.shortName.empty() && name == o.shortName);
                                      });
        if (own != std::end(kConsoleOptions)) {
            if (own->list) {
                if (equals != std::string_view::npos)
                    (r.options.*own->list).emplace_back(arg.substr(equals + 1));
                // Takes file names up to the next argument that starts with a dash; a lone "-"
                // still counts as a name. "--view a.log b.log --csv x.csv" gives two files and
                // leaves --csv for the next round. A second --view adds to the same list.
                while (i + 1 < args.size() && !(args[i + 1].starts_with("-") && args[i + 1].size() > 1))
                    (r.options.*own->list).emplace_back(args[++i]);
                if ((r.options.*own->list).empty()) {
                    r.error = "option " + quoted(name) + " needs a file (see --help)";
                    return r;
                }
            } else if (own->flag) {
                if (equals != std::string_view::npos) {
                    r.error = "option " + quoted(name) + " takes no value (see --help)";
                    return r;
                }
                r.options.*own->flag = true;
            } else if (equals != std::string_view::npos) {
                r.options.*own->value = std::string(arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                // The next argument is the value whatever it looks like, so a file name may begin
                // with a dash. When an option is repeated, the last value stands.
                r.options.*own->value = std::string(args[++i]);
            } else {
                r.error = "option " + quoted(name) + " needs a value (see --help)";
                return r;
            }
            continue;
        }
        // Qt's options, with one dash or two, and their value after a blank or an "=". Qt
        // itself reads only "-name value" (and a few joined forms), so that is what it is given.
        const std::string_view single = arg.starts_with("--") ? arg.substr(1) : arg;
        // A joined form is passed on in one piece, but only with something after the "=". A bare
        // "-style=" falls through to the table below and is passed as "-style" with an empty
        // value.
        if (std::any_of(kQtJoinedOptions.begin(), kQtJoinedOptions.end(),
                        [single](std::string_view p) { return single.starts_with(p) && single.size() > p.size(); })) {
            r.options.qtArguments.emplace_back(single);
            continue;
        }
        const std::size_t qtEquals = single.find('=');
        const std::string_view qtName = single.substr(0, qtEquals);
        const auto qt = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                     [qtName](const QtOption &o) { return qtName == o.name; });
        if (qt != std::end(kQtOptions)) {
            // The name with its dashes as typed, for the error text; qtName may have lost one.
            const std::string shown(arg.substr(0, arg.find('=')));
            if (!qt->takesValue) {
                if (qtEquals != std::string_view::npos) {
                    r.error = "option " + quoted(shown) + " takes no value (see --help)";
                    return r;
                }
                r.options.qtArguments.emplace_back(qtName);
                continue;
            }
            std::string value;
            if (qtEquals != std::string_view::npos) {
                value = std::string(single.substr(qtEquals + 1));
            } else if (i + 1 < args.size()) {
                value = std::string(args[++i]);
            } else {
                r.error = "option " + quoted(arg) + " needs a value (see --help)";
                return r;
            }
            if (qt->field)
                r.options.*qt->field = value;
            // Name and value become two entries: "--platform=xcb" is passed on as "-platform" and
            // "xcb".
            r.options.qtArguments.emplace_back(qtName);
            r.options.qtArguments.push_back(std::move(value));
            continue;
        }
        r.error = arg.starts_with("-") ? "unknown option " + quoted(arg) + " (see --help)"
                                       : "unexpected argument " + quoted(arg) + " (see --help)";
        return r;
    }
    // Checked after the loop so that the order of options does not matter: --size may come before
    // --png.
    if (!r.options.size.empty()) {
        const std::string &s = r.options.size;
        const std::size_t x = s.find('x');
        int w = 0, h = 0;
        // Requires exactly one "x" with one to five digits on each side, so "1000x600" passes and
        // "1000x" or "10x20x30" does not. The limit of five digits also keeps std::stoi below from
        // overflowing and throwing.
        const bool digits = x != std::string::npos && x > 0 && s.find('x', x + 1) == std::string::npos && x + 1 < s.size() && x <= 5 && s.size() - x - 1 <= 5
            && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == 'x'; });
        if (digits) {
            w = std::stoi(s.substr(0, x));
            h = std::stoi(s.substr(x + 1));
        }
        // Both ends of the range are allowed. Width and height are still 0 when the form is wrong,
        // but the first test already decides that case.
        if (!digits || w < kMinPicture.first || h < kMinPicture.second || w > kMaxPicture || h > kMaxPicture) {
            r.error = "option '--size' takes WIDTHxHEIGHT in pixels, from " + std::to_string(kMinPicture.first) + "x"
                + std::to_string(kMinPicture.second) + " to " + std::to_string(kMaxPicture) + "x"
                + std::to_string(kMaxPicture) + ", not " + quoted(s);
            return r;
        }
        if (r.options.png.empty()) {
            r.error = "option '--size' needs --png OUT.png (see --help)";
            return r;
        }
        r.options.pngWidth = w;
        r.options.pngHeight = h;
    }
    // Each name here must be in the table as an option with a value, because the search result is
    // used without a check. --size can be left out: it needs --png, which needs --view.
    for (const char *option : {"--png", "--csv", "--locale", "--modbus"}) {
        const auto own = std::find_if(std::begin(kConsoleOptions), std::end(kConsoleOptions),
                                      [option](const ConsoleOption &o) { return o.name == option; });
        if (r.options.view.empty() && !(r.options.*own->value).empty()) {
            r.error = "option " + quoted(option) + " needs --view FILE... (see --help)";
            return r;
        }
    }
    return r;
}

std::string helpText()
{
    std::string options;
    for (const ConsoleOption &o : kConsoleOptions) {
        // Four blanks stand in for a missing short name, as wide as "-h, ", so the long names line
        // up.
        std::string names = o.shortName.empty() ? "    " : std::string(o.shortName) + ", ";
        names += o.name;
        if (!o.valueName.empty())
            (names += ' ') += o.valueName;
        // Pads to 22 columns: "--png OUT.png" with its indent is 17 characters and gets five
        // blanks. A name too long for the column still keeps two blanks before its help text.
        names.resize(std::max<std::size_t>(names.size() + 2, 22), ' ');
        options += "  " + names + std::string(o.help) + "\n";
    }
    // The passages on the display, the Qt examples and the files come from helpPlaces(), so their
    // wording is changed there and not in the text below.
    const HelpPlaces places = helpPlaces();
    return "Usage: tilt-console [options]\n"
           "       tilt-console --view FILE... [--png OUT.png [--size WxH]] [--csv OUT.csv] [--locale NAME] [--modbus MAP]\n"
           "\n"
           "The operator's console for a two-axis tilt sensor on a serial port (9600 baud, 8N1):\n"
           "one window that configures and calibrates the sensor, shows every reply decoded and\n"
           "logs the readings, and a trend window (F2) that draws them. "
        + std::string(places.display)
        + "\n"
          "Options:\n"
        + options
        + "\nQt's own options are passed on, with one dash or two and the value after a blank\n"
          "or \"=\": e.g. "
        + std::string(places.qtExamples)
        + "\n"
          "Files:\n"
        + std::string(places.files)
        + "\n"
          "With --view the files (logs, the recorder's logs and CSV files, the trend window's\n"
          "CSV exports, told apart by their content) are one run in time order, followed while\n"
          "they grow. A log keeps the time to the minute: its readings are spread evenly over\n"
          "the part of each minute the run covered.\n"
          "\n"
          "Exit status: 0 when the window was closed (or the picture written), 1 when no\n"
          "display answers or a file cannot be read, 2 on a bad command line.\n";
}

std::string versionText()
{
    return std::string("tilt-console ") + kVersion;
}

} // namespace tilt
