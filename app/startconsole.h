#pragma once

namespace tilt {

// --help, --version and the one-line errors reach the command prompt the console was started
// from. A Windows window program has no standard output or error of its own: it takes the
// console of the prompt that started it, unless they were redirected (to a file, a pipe).
// Elsewhere the terminal's are the program's already. Before anything is written.
void useStartingConsole();

} // namespace tilt
