#pragma once

#include <QString>

namespace tilt {

// The folder that the console's working log and its archives go to, and the recorder's logs
// when no folder is given: the user's home folder; on Windows the designed D:\ when it is a
// folder the user can write, else the user's Documents folder (many machines have no D: drive,
// or a DVD drive there, where every record would be lost).
QString defaultLogFolder();

// Where the windows' file dialogs suggest saving what the user exports (pictures, CSV): the home
// folder; on Windows the Documents folder, where Windows keeps a user's files (the profile
// folder holds the system's own).
QString userFilesFolder();

// `name` in `folder` with one separator between them, also when the folder ends in one: a
// drive's root ("D:/", the designed log folder) or a folder given as "D:\logs\" on Windows.
// Messages show the result through QDir::toNativeSeparators.
QString pathIn(const QString &folder, const QString &name);

} // namespace tilt
