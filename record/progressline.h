#pragma once

#include <QString>

namespace tilt::record {

// The line kept up to date on a terminal: the figures of `line` ("a, b, c") from the first on, as
// many whole ones as fit in `columns` less one (a line that reaches the last column makes some
// terminals wrap), the rest left off behind "...". The figure that starts with `keep` (the alarm
// state) stays in view in its place, the ones before it left off first. A first figure that
// alone is too long is cut. Wide characters (CJK) count two columns.
QString fitToColumns(const QString &line, int columns, const QString &keep = {});

// The columns a text takes on a terminal.
int columnsOf(const QString &text);

} // namespace tilt::record
