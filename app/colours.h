#pragma once

#include <QColor>
#include <QPalette>

#include <cstdint>

namespace tilt {

// A colour value as the window's design gives it: an RGB colour written 0x00BBGGRR (red is
// 0x000000FF), or, with the top bit set, 0x800000nn, a reference to system colour nn.
using ColourValue = std::uint32_t;

inline constexpr ColourValue kRed = 0x000000FF;
inline constexpr ColourValue kGreen = 0x00008000;
inline constexpr ColourValue kLightGreen = 0x0080FF80;
inline constexpr ColourValue kLightYellow = 0x0080FFFF;
inline constexpr ColourValue kActiveTitleBar = 0x80000002;
inline constexpr ColourValue kMenuText = 0x80000007;     // "dark": a closed port
inline constexpr ColourValue kTitleBarText = 0x80000009; // the value labels' background
inline constexpr ColourValue kButtonFace = 0x8000000F;

// The colour on screen. System colours come from the palette: the active title bar is the
// highlight, menu text the window text, title-bar text the highlighted text, the button face
// the button colour.
QColor toColor(ColourValue value, const QPalette &palette);

} // namespace tilt
