#pragma once

#include "app/commandline.h"

namespace tilt {

// The console with --view: the trend window alone on kept files, no port, no working log.
// With --png or --csv the run is drawn or written without showing a window and the program
// ends; a file that cannot be read is one line on standard error and exit status 1. Called
// once QApplication exists; returns the exit status.
int runView(const CommandLine &options);

// For --png and --csv, before QApplication: only Qt's critical messages reach standard error.
void quietBatchMessages();

} // namespace tilt
