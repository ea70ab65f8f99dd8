#pragma once

namespace tilt {

// --help, --version and the one-line errors reach the command prompt the console was started
// from. A Windows window program has no standard output or error of its own: it takes the
// console of the prompt that started it, unless they were redirected (to a file, a pipe).
// Elsewhere the terminal's are the program's already. Before anything is written.
void useStartingConsole();

// Whether what the program writes to standard error reaches anyone: not for a Windows program
// started by a double click (no prompt, nothing redirected). Known after useStartingConsole().
bool standardErrorIsRead();

} // namespace tilt
