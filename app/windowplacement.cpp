/*
 * Works out where a second window's frame goes as pure arithmetic on rectangles, keeping no state
 * between calls. A position the user chose is only clamped into the room; otherwise candidates are
 * tried in order of preference and the first that covers no control wins. Failing that, a wider
 * set of full-size candidates is ranked by what each covers. Every candidate is clamped before it
 * is measured, so the rectangle judged is the one returned.
 */
#include "app/windowplacement.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace tilt {

namespace {

// Room left between the console's frame and the window beside it.
constexpr int kGap = 8;

QRect movedInto(QRect r, const QRect &room)
{
    // The inner max keeps clamp's upper bound from falling below its lower one: a frame wider than
    // the room lands on the room's left edge.
    r.moveLeft(std::clamp(r.left(), room.left(), std::max(room.left(), room.right() - r.width() + 1)));
    r.moveTop(std::clamp(r.top(), room.top(), std::max(room.top(), room.bottom() - r.height() + 1)));
    return r;
}

// Controls that overlap each other are counted once each; a control clear of the frame gives an
// empty intersection and adds 0.
qint64 areaCovered(const QRect &frame, const QList<QRect> &controls)
{
    qint64 area = 0;
    for (const QRect &c : controls) {
        const QRect both = frame.intersected(c);
        area += qint64(both.width()) * both.height();
    }
    return area;
}

} // namespace

int controlsCovered(const QRect &frame, const QList<QRect> &controls)
{
    return int(std::count_if(controls.begin(), controls.end(), [&](const QRect &c) { return frame.intersects(c); }));
}

QRect placeWindow(const Placement &p)
{
    const int frameWidth = p.frame.left() + p.frame.right();
    const int frameHeight = p.frame.top() + p.frame.bottom();
    // The frame's margins come off the room first, so that client area plus frame still fits.
    const QSize client = p.size.boundedTo(QSize(p.room.width() - frameWidth, p.room.height() - frameHeight));
    const QSize outer(client.width() + frameWidth, client.height() + frameHeight);

    if (p.chosen)
        return movedInto(QRect(*p.chosen, outer), p.room);

    const QRect &c = p.console;
    std::vector<QRect> places = {
        QRect(QPoint(c.right() + 1 + kGap, c.top()), outer),
        QRect(QPoint(c.left(), c.bottom() + 1 + kGap), outer),
        QRect(QPoint(c.left() - kGap - outer.width(), c.top()), outer),
        QRect(QPoint(c.left(), c.top() - kGap - outer.height()), outer),
    };
    // Beside the console, as wide (right, left) or as high (below, above) as the room there.
    const int right = p.room.right() - (c.right() + kGap);
    // With the console's left at 300 and the room's at 0 this is 292, columns 0 to 291. It goes
    // negative when there is no room, and the size check below then drops that place.
    const int left = c.left() - kGap - p.room.left();
    const int below = p.room.bottom() - (c.bottom() + kGap);
    const int above = c.top() - kGap - p.room.top();
    // Without a valid minimum nothing may shrink.
    const QSize smallest = p.minimum.isValid() ? QSize(p.minimum.width() + frameWidth, p.minimum.height() + frameHeight) : outer;
    const QRect narrower[] = {
        QRect(QPoint(c.right() + 1 + kGap, c.top()), QSize(std::min(outer.width(), right), outer.height())),
        QRect(QPoint(c.left(), c.bottom() + 1 + kGap), QSize(outer.width(), std::min(outer.height(), below))),
        QRect(QPoint(c.left() - kGap - std::min(outer.width(), left), c.top()), QSize(std::min(outer.width(), left), outer.height())),
        QRect(QPoint(c.left(), c.top() - kGap - std::min(outer.height(), above)), QSize(outer.width(), std::min(outer.height(), above))),
    };
    for (const QRect &place : places) {
        const QRect r = movedInto(place, p.room);
        // Clamping can push a place back over the console, hence the test after the move.
        if (controlsCovered(r, p.controls) == 0)
            return r;
    }
    for (const QRect &place : narrower) {
        if (place.width() < smallest.width() || place.height() < smallest.height())
            continue;
        const QRect r = movedInto(place, p.room);
        if (controlsCovered(r, p.controls) == 0)
            return r;
    }
    // What the frame covers changes only where one of its edges passes one of a control's: the
    // places with an edge at the room's or just past a control's are all there is to try.
    std::vector<int> xs{p.room.left(), p.room.right() + 1 - outer.width()};
    std::vector<int> ys{p.room.top(), p.room.bottom() + 1 - outer.height()};
    for (const QRect &control : p.controls) {
        xs.insert(xs.end(), {control.right() + 1, control.left() - outer.width()});
        ys.insert(ys.end(), {control.bottom() + 1, control.top() - outer.height()});
    }
    for (int x : xs) {
        for (int y : ys)
            places.emplace_back(QPoint(x, y), outer);
    }
    QRect best;
    // A count of -1 means nothing has been measured yet.
    std::tuple<int, qint64> least{-1, 0};
    for (const QRect &place : places) {
        const QRect r = movedInto(place, p.room);
        const std::tuple<int, qint64> covered{controlsCovered(r, p.controls), areaCovered(r, p.controls)};
        // Tuples compare the count first, so one control with 5000 pixels covered beats two with
        // 100. Ties keep the earlier place.
        if (std::get<0>(least) < 0 || covered < least) {
            least = covered;
            best = r;
        }
    }
    return best;
}

} // namespace tilt
