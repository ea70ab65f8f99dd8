#pragma once

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace tilt {

// Where a second window of the console (the trend window) opens: plain geometry, in the
// desktop's coordinates.
struct Placement {
    QRect room;                   // the screen's room for windows (without panels and taskbars)
    QMargins frame;               // the window manager's frame around the client area
    QSize size;                   // the client area wanted
    QSize minimum;                // the smallest it may be made to stay clear of the console
    std::optional<QPoint> chosen; // the frame's top-left where the user left the window
    QRect console;                // the console's window, frame included
    QList<QRect> controls;        // the console's controls
};

// The frame's geometry: always wholly inside the room, the client area shrunk to fit it when
// it is larger. Where the user left the window, moved in as far as the room needs; else
// beside the console (right, below, left, above, in that order) where it covers none of the
// console's controls, made narrower or lower down to `minimum` where that gives it room; and
// where every place covers some, the place that covers the fewest (then the least of their
// area) at the size wanted.
QRect placeWindow(const Placement &p);

// How many of `controls` `frame` covers, partly or wholly.
int controlsCovered(const QRect &frame, const QList<QRect> &controls);

} // namespace tilt
