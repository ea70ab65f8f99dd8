#pragma once

namespace tilt::record {

// Whether standard error is a terminal that the progress line can be redrawn on (carriage
// return and "erase to the end of the line").
bool stderrIsTerminal();
// The width of the terminal on stderr; COLUMNS, else 80, when it says none.
int terminalColumns();

} // namespace tilt::record
