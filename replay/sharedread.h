#pragma once

#include <QFile>

namespace tilt {

// Opens `file` for reading so that its writer may still rename or delete it meanwhile: a file
// being followed is never in the way of the console's "结束" or of the recorder's rotation.
// On Linux any open file allows it; on Windows the file is opened with every sharing mode.
bool openSharedForReading(QFile &file);

} // namespace tilt
