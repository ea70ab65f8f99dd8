#pragma once

#include "app/colours.h"

#include <QFont>
#include <QPoint>
#include <QString>

#include <span>
#include <string_view>

namespace tilt {

// The window's design: every control with its place and size in twips (1/1440 inch; 15 twips
// are one pixel at 96 dots per inch) relative to the client area, its designed text, font and
// background. This table drives the widgets; command buttons take their caption and enabled
// state from the command table.
inline constexpr int kTwipsPerPixel = 15;
inline constexpr int kClientWidthTwips = 8775;
inline constexpr int kClientHeightTwips = 6255;

enum class ControlKind { Label, TextBox, Button, Circle };

enum class FontKind {
    System,   // the console's default: 宋体 9 pt
    Song10_5, // 宋体 bold 10.5 pt
    Song12,   // 宋体 bold 12 pt
    Song18,   // 宋体 bold 18 pt
};

inline constexpr ColourValue kDefaultBackground = 0; // the window's own background (no fill)

struct ControlSpec {
    std::string_view name;
    ControlKind kind;
    int left, top, width, height; // twips
    std::string_view text;         // UTF-8; empty for a command button (the command table's)
    FontKind font = FontKind::System;
    ColourValue background = kDefaultBackground;
    bool enabled = true;           // for controls that are not command buttons
};

std::span<const ControlSpec> layoutTable();
const ControlSpec *findControl(std::string_view name);

// The Tab key's order over the enabled controls; focus starts on the first.
std::span<const std::string_view> tabOrder();

// What a control shows and whether it takes clicks when the window opens.
QString designedText(const ControlSpec &control);
bool designedEnabled(const ControlSpec &control);

int twipsToPixels(int twips);
// The centre of a control in the window's client area, in pixels; (0, 0) for a name the table
// does not hold. Where a click on it lands.
QPoint designedCentre(std::string_view name);

// The font of a control, at the window's 96 dots per inch.
struct FontDesign {
    double points;
    bool bold;
};
FontDesign fontDesign(FontKind kind);

// The family that stands for "宋体"; it is substituted by fonts that this system has.
inline constexpr char16_t kSongFamily[] = u"宋体";

// The font of a kind as the window sets it on its controls.
QFont designFont(FontKind kind);

} // namespace tilt
