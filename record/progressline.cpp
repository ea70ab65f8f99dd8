#include "record/progressline.h"

#include <QStringList>

#include <algorithm>

namespace tilt::record {

namespace {

const QString kLeftOff = QStringLiteral(", ...");

bool isWide(char32_t c)
{
    // East Asian wide and full-width forms: what a path or a folder name may bring.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3)
        || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

QString cut(const QString &text, int columns)
{
    QString out;
    int used = 0;
    for (const char32_t c : text.toUcs4()) {
        const int w = isWide(c) ? 2 : 1;
        if (used + w > columns)
            break;
        used += w;
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

} // namespace

int columnsOf(const QString &text)
{
    int n = 0;
    for (const char32_t c : text.toUcs4())
        n += isWide(c) ? 2 : 1;
    return n;
}

QString fitToColumns(const QString &line, int columns)
{
    const int room = std::max(1, columns - 1);
    if (columnsOf(line) <= room)
        return line;
    const QStringList figures = line.split(QStringLiteral(", "));
    QString out = figures.first();
    if (columnsOf(out) + columnsOf(kLeftOff) > room)
        return cut(out, room);
    for (qsizetype i = 1; i < figures.size(); ++i) {
        const QString next = out + QStringLiteral(", ") + figures[i];
        // The last figure needs no room for the mark; the others keep room for it.
        const int need = columnsOf(next) + (i + 1 < figures.size() ? columnsOf(kLeftOff) : 0);
        if (need > room)
            return out + kLeftOff;
        out = next;
    }
    return out;
}

} // namespace tilt::record
