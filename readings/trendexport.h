#pragma once

#include "readings/trendstore.h"

#include <QString>

#include <vector>

namespace tilt {

// The readings as one CSV file in the format of csvwriter.h: the header, then a row for each.
QByteArray csvText(const std::vector<TrendSample> &samples);

// Writes the file whole or not at all: into a temporary file beside it, renamed over `path`
// once every byte is on disk, so a failed write never leaves half a file nor harms one that
// was there. False with `error` set when it failed.
bool writeFileWhole(const QString &path, const QByteArray &bytes, QString *error);

} // namespace tilt
