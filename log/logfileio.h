#pragma once

#include <QByteArray>
#include <QString>

namespace tilt::logio {

// The few file calls the log's writer makes, straight on the system's descriptors: a short
// write is seen as it happens, and what reached the file is never written twice.

// Opened for appending by the system, so that every write goes to the end, also of a device;
// created when missing. -1 when it cannot be opened.
int openForAppend(const QString &path);

// A file that did not exist, made for its owner alone and never through a link: an existing
// file, a link (dangling or not) or anything else already at `path` is never opened. -1 with
// `nameTaken` set when something is there, -1 without when the folder takes no file.
int createNew(const QString &path, bool *nameTaken);

// Writes `bytes`, going on after a short write or a signal; the bytes written, which fall
// short of all of them only when the file took no more.
qsizetype writeAll(int fd, const QByteArray &bytes);

// Cuts the last `bytes` of the file at `path` off: the head of a record that a short write left
// there, so that the record can go whole elsewhere. True when they are gone, also when the file
// is shorter than that (it is not the file the head went to); false when it cannot be opened
// or cut.
bool cutBack(const QString &path, qint64 bytes);

void closeFile(int fd);

} // namespace tilt::logio
