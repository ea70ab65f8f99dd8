/*
 * Shortens a comma-separated status line to a terminal's width. fitToColumns splits the line into
 * figures and adds them back while the rendered result fits; cut trims a single figure when even
 * the shortest form is too wide. Measuring and cutting share isWide, so they agree on widths.
 */
#include "record/progressline.h"

#include <QStringList>

#include <algorithm>
#include <vector>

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
        // A wide character is not halved: of two wide ones, three columns take the first and leave
        // one column empty.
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

QString fitToColumns(const QString &line, int columns, const QString &keep)
{
    const int room = std::max(1, columns - 1);
    if (columnsOf(line) <= room)
        return line;
    const QStringList figures = line.split(QStringLiteral(", "));
    std::vector<bool> shown(std::size_t(figures.size()), false);
    shown[0] = true;
    // Stays -1 when no figure matches; the search starts at 1 because the first figure is shown
    // anyway.
    qsizetype kept = -1;
    for (qsizetype i = 1; i < figures.size() && kept < 0 && !keep.isEmpty(); ++i)
        if (figures[i].startsWith(keep))
            kept = i;
    if (kept > 0)
        shown[std::size_t(kept)] = true;
    // The figures shown, in their order; a run of figures left off is one "...".
    const auto render = [&] {
        QString out = figures.first();
        bool gap = false;
        for (qsizetype i = 1; i < figures.size(); ++i) {
            if (!shown[std::size_t(i)]) {
                gap = true;
                continue;
            }
            if (gap)
                out += kLeftOff;
            gap = false;
            out += QStringLiteral(", ") + figures[i];
        }
        return gap ? out + kLeftOff : out;
    };
    // If the first and the kept figure do not fit together, the kept one wins.
    if (columnsOf(render()) > room)
        return kept > 0 ? cut(figures[kept], room) : cut(figures.first(), room);
    for (qsizetype i = 1; i < figures.size(); ++i) {
        if (i == kept)
            continue;
        shown[std::size_t(i)] = true;
        // Stopping at the first misfit leaves a leading run plus the kept figure. For "aa, bb, cc,
        // dd", keep "dd" and 13 columns, room is 12: bb would need 15, so "aa, ..., dd" (11)
        // stays.
        if (columnsOf(render()) > room) {
            shown[std::size_t(i)] = false;
            break;
        }
    }
    return render();
}

} // namespace tilt::record
