/*
 * Keeps the window's design as compile-time tables and turns it into what the widgets need: text,
 * enabled state, pixel geometry and fonts. Controls are identified by name alone; the name also
 * leads to the command table, whose caption and enabled state win over the ones here. The tables
 * are constant and last for the whole run, so the spans and pointers handed out stay valid.
 */
#include "app/layout.h"

#include "protocol/commandtable.h"

#include <array>
#include <cmath>

namespace tilt {

namespace {

using K = ControlKind;
using F = FontKind;

// In pixels 81 wide and, rounded from 32.8, 33 high.
constexpr int kButtonW = 1215;
constexpr int kButtonH = 492;
// Left edges of the grid's columns. A step of 1440 twips is 96 pixels, which leaves 15 between
// buttons of 81; the last step is 1560.
constexpr int kCol[] = {120, 1560, 3000, 4440, 5880, 7440};

constexpr ControlSpec button(std::string_view name, int col, int top, ColourValue bg = kButtonFace,
                             int height = kButtonH)
{
    // The text stays empty and the enabled flag is a filler: designedText() and designedEnabled()
    // take both from the command table, so the name must be one it holds.
    return {name, K::Button, kCol[col], top, kButtonW, height, {}, F::System, bg, true};
}

// Names must be unique: findControl() returns the first match, while the window's map of widgets
// keeps the last. The window also looks controls up by these names as literals, so a rename has to
// be made there too.
constexpr std::array kLayout{
    // The display area.
    ControlSpec{"Label6", K::Label, 840, 120, 255, 255, "", F::System, kRed},
    ControlSpec{"Label1", K::Label, 1560, 120, 5895, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Label10", K::Label, 600, 720, 855, 255, "x轴角度：", F::Song10_5},
    ControlSpec{"Label4", K::Label, 1560, 600, 1095, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Label11", K::Label, 2760, 720, 975, 255, "y轴角度：", F::Song10_5},
    ControlSpec{"Label5", K::Label, 3720, 600, 1095, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Label8", K::Label, 4920, 600, 2175, 375, " ", F::Song12},
    ControlSpec{"Label22", K::Label, 7260, 780, 1455, 315, "", F::System},
    ControlSpec{"Label2", K::Label, 1560, 1080, 1095, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Label3", K::Label, 3720, 1080, 1095, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Label13", K::Label, 6900, 1200, 735, 195, "选择串口", F::System},
    ControlSpec{"Text1", K::TextBox, 7740, 1140, 495, 315, "1", F::Song12},
    ControlSpec{"Shape1", K::Circle, 8400, 1200, 195, 195, "", F::System, kRed},
    ControlSpec{"Command1", K::Button, 7380, 1620, 1155, 495, "关闭串口", F::System, kButtonFace},
    ControlSpec{"Label9", K::Label, 600, 1800, 975, 255, "地址号：", F::Song10_5},
    ControlSpec{"Label7", K::Label, 1560, 1680, 1095, 375, " ", F::Song12, kTitleBarText},
    ControlSpec{"Text2", K::TextBox, 3720, 1680, 1095, 372, "", F::Song10_5},
    ControlSpec{"Dizhi", K::Button, 5040, 1680, 1095, 372, {}, F::System, kButtonFace},
    ControlSpec{"Label12", K::Label, 5880, 5880, 1575, 375, "2006/7/3     ", F::Song18},

    // The button grid.
    button("sudu1", 0, 2520), button("X_zuida", 1, 2520), button("X0_zheng", 2, 2520),
    button("X1_zheng", 3, 2520), button("XX_0", 4, 2520), button("KS_biaoding", 5, 2520, kGreen),

    button("sudu2", 0, 3120), button("X_zuixiao", 1, 3120), button("X0_fu", 2, 3120),
    button("X1_fu", 3, 3120), button("YY_0", 4, 3120), button("Danci", 5, 3120, kLightGreen),

    button("sudu3", 0, 3720), button("Y_zuida", 1, 3720), button("Y0_zheng", 2, 3720),
    button("Y1_zheng", 3, 3720), button("HF_shezhi", 4, 3720), button("LX_shuchu", 5, 3720, kLightGreen),

    button("sudu4", 0, 4320), button("Y_zuixiao", 1, 4320), button("Y0_fu", 2, 4320),
    button("Y1_fu", 3, 4320),
    ControlSpec{"WJ_baocun", K::Button, 7440, 4320, kButtonW, 495, "保存文件", F::System, kLightGreen},

    button("sudu5", 0, 4920), button("JL_max", 1, 4920, kLightYellow),
    button("JL_lingdian", 3, 4920, kLightYellow),

    ControlSpec{"jieshu", K::Button, 7440, 5160, kButtonW, kButtonH, "结束", F::System, kRed},

    button("Hexx", 0, 5640), button("ASCII", 1, 5640),
    ControlSpec{"Command18", K::Button, 3000, 5640, kButtonW, kButtonH, "写入参数", F::System, kButtonFace, false},
    ControlSpec{"Command19", K::Button, 4440, 5640, kButtonW, kButtonH, "读出参数", F::System, kButtonFace, false},
};

// The size is written out: with fewer than 22 names the rest would be empty views, with more it
// does not compile. The window skips a name it has no widget for.
constexpr std::array<std::string_view, 22> kTabOrder{
    "WJ_baocun", "Y0_fu", "X0_fu", "X0_zheng", "Y0_zheng", "JL_lingdian", "XX_0", "YY_0",
    "sudu1", "sudu2", "sudu3", "sudu4", "sudu5", "LX_shuchu", "Danci", "Text2",
    "KS_biaoding", "jieshu", "HF_shezhi", "Dizhi", "Command1", "Text1",
};

QString fromUtf8(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

std::span<const ControlSpec> layoutTable()
{
    return kLayout;
}

const ControlSpec *findControl(std::string_view name)
{
    for (const ControlSpec &c : kLayout)
        if (c.name == name)
            return &c;
    return nullptr;
}

std::span<const std::string_view> tabOrder()
{
    return kTabOrder;
}

QString designedText(const ControlSpec &control)
{
    // The command table is asked first, so text given here shows only for a control that is no
    // command.
    if (const CommandSpec *cmd = findCommand(control.name))
        return fromUtf8(cmd->caption);
    return fromUtf8(control.text);
}

bool designedEnabled(const ControlSpec &control)
{
    if (const CommandSpec *cmd = findCommand(control.name))
        return cmd->enabled;
    return control.enabled;
}

int twipsToPixels(int twips)
{
    // Rounds to the nearest pixel: 492 twips are 32.8 and become 33, where integer division would
    // give 32.
    return int(std::lround(double(twips) / kTwipsPerPixel));
}

QPoint designedCentre(std::string_view name)
{
    const ControlSpec *c = findControl(name);
    if (!c)
        return {};
    // Position and size are rounded apart, as the window does when it places the widget. For
    // Command1, left 492 plus 77 / 2 = 38 gives 530, and top 108 plus 33 / 2 = 16 gives 124.
    return QPoint(twipsToPixels(c->left) + twipsToPixels(c->width) / 2,
                  twipsToPixels(c->top) + twipsToPixels(c->height) / 2);
}

FontDesign fontDesign(FontKind kind)
{
    switch (kind) {
    case FontKind::Song10_5:
        return {10.5, true};
    case FontKind::Song12:
        return {12, true};
    case FontKind::Song18:
        return {18, true};
    case FontKind::System:
        break;
    }
    return {9, false};
}

// The point sizes 9, 10.5, 12 and 18 become 12, 14, 16 and 24 pixels; the 0.5 added below rounds,
// where the cast alone would cut off.
QFont designFont(FontKind kind)
{
    const FontDesign d = fontDesign(kind);
    QFont f(QString::fromUtf16(kSongFamily));
    // Pixel sizes at 96 dots per inch, so that text fits the designed controls whatever the
    // screen's own resolution claims.
    f.setPixelSize(int(d.points * 96.0 / 72.0 + 0.5));
    f.setBold(d.bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

} // namespace tilt
