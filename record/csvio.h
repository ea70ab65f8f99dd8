#pragma once

#include <QString>

namespace tilt::record {

// The few calls the CSV output's thread makes on its file or standard output, on the system's
// own descriptors. Errors are the system's error numbers, which errorText says.
namespace csvio {

// Opened for appending by the system, created when missing; -1 with `error` set when it fails.
int openForAppend(const QString &path, int *error);
int standardOutput();
// A pipe or a device starts with a header; a file only while it is empty, so that a file
// opened again goes on without a second one.
bool needsHeader(int fd);
// Writes at most `size` bytes once the descriptor takes any, waiting `waitMs` at most for it:
// the bytes written, 0 when it took none in that time, -1 with `error` set when it failed. After
// a 0 the next call starts at the same place in the stream: on Windows a write of a pipe may be
// still under way then, and that call gives its result.
qsizetype writeSome(int fd, const char *data, qsizetype size, int waitMs, int *error);
void closeFile(int fd);
QString errorText(int error);

} // namespace csvio

} // namespace tilt::record
