#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tilt {

// The caption file, compass.txt in the console's configuration folder: its lines, each
// without its line end, joined with nothing between them, are the window's caption.

// ~/.config/tilt-console/compass.txt, else the system-wide one; on Windows
// %APPDATA%\tilt-console\compass.txt, else the designed C:\Program Files\compass.txt. Empty
// when there is none.
QString captionFilePath();

// The caption of the file's contents. Text that is valid UTF-8 (what editors on Linux write)
// is read as UTF-8, UTF-16 with its byte order mark (Notepad's "Unicode") as UTF-16, anything
// else as GBK. Line ends of any kind (CR LF, LF, CR) are
// removed, and so are other control characters, which a title bar cannot show.
// `cut`: the bytes are the start of a longer file and may end inside a character; the
// encoding is decided on them up to the last whole character, and that character is left out.
QString captionFromBytes(const QByteArray &bytes, bool cut = false);

// The caption of the file at `path`, or nothing when it is missing or cannot be read. Only
// its first kMaxCaptionFileBytes are read: a caption is one line of a title bar.
inline constexpr qint64 kMaxCaptionFileBytes = 64 * 1024;
std::optional<QString> readCaptionFile(const QString &path);

} // namespace tilt
