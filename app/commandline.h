#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tilt {

// What the console's command line asks for. An option of the console is one row of the
// option table (commandline.cpp) and one field here.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool trend = false; // open the trend window at start-up

    // Kept files in the trend window alone: no port, no working log, nothing written but the
    // picture and the CSV asked for (which, given, are written without a window, and the
    // program ends).
    std::vector<std::string> view;
    std::string png;
    std::string csv;
    std::string locale; // reads the logs' dates by this locale's short form
    std::string modbus; // a Modbus line's map: its sensors' ranges judge their references
    std::string size;   // the picture's "WxH", read into pngWidth and pngHeight
    int pngWidth = 0;   // 0: the window's own size
    int pngHeight = 0;

    // Qt's options that choose the window system, read here so that the display can be
    // checked before Qt starts; Qt itself takes them from the arguments as it always does.
    std::string platform; // -platform NAME[;NAME...]
    std::string display;  // -display NAME (X11)

    // Qt's options as Qt reads them ("-display", ":74" for "--display=:74"), in their order:
    // what QApplication is given after the program's name.
    std::vector<std::string> qtArguments;
};

// An option of the console: a flag ("--name", or its short form) or, with a value name, an
// option that takes a value ("--name VALUE" or "--name=VALUE").
struct ConsoleOption {
    std::string_view name;      // "--version"
    std::string_view shortName; // "-h", or empty
    std::string_view valueName; // "MS" in the help text; empty for a flag
    std::string_view help;      // one line of --help
    bool CommandLine::*flag = nullptr;
    std::string CommandLine::*value = nullptr;
    // An option followed by one or more values, up to the next option.
    std::vector<std::string> CommandLine::*list = nullptr;
};

std::span<const ConsoleOption> consoleOptions();

struct CommandLineResult {
    CommandLine options;
    std::string error; // one line without the program name; empty when the line holds
};

// `args` without the program name. Qt's own options (-platform, -display, -style, -geometry,
// ..., with one dash or two, their value after a blank or an "=") are accepted and handed to Qt
// in qtArguments; anything else is an error.
CommandLineResult parseCommandLine(std::span<const std::string_view> args);

std::string helpText();

// What --help says where the systems differ (commandline_unix.cpp, commandline_win.cpp): the
// window system the console needs, examples of Qt's options, and its files where that system
// keeps them. Each part ends with its line end.
struct HelpPlaces {
    std::string_view display;    // the end of the first paragraph
    std::string_view qtExamples;
    std::string_view files;      // the rows under "Files:"
};
HelpPlaces helpPlaces();
std::string versionText(); // "tilt-console 1.2.3"

// HOME from the account (the password database) when the environment has none: a start from a
// bare environment (env -i, some launchers) would put the working log in "/" and miss the X
// server's cookie. A HOME that is set, whatever it holds, is left as it is. Before Qt starts.
void settleHome();

} // namespace tilt
