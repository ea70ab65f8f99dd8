/*
 * Turns a design colour into a QColor, with system colours from the palette's active group,
 * whether or not the window is active.
 */
#include "app/colours.h"

namespace tilt {

QColor toColor(ColourValue value, const QPalette &palette)
{
    if (value & 0x80000000u) {
        switch (value & 0xFFu) {
        case 0x02:
            return palette.color(QPalette::Active, QPalette::Highlight);
        case 0x07:
            return palette.color(QPalette::Active, QPalette::WindowText);
        case 0x09:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case 0x0F:
            return palette.color(QPalette::Active, QPalette::Button);
        // System colours not listed above become the window background.
        default:
            return palette.color(QPalette::Active, QPalette::Window);
        }
    }
    // Red is the lowest byte: 0x0080FFFF gives red 255, green 255, blue 128.
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

} // namespace tilt
