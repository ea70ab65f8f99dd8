#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tilt {

// One row of the sensor's command set, as a button of the console's window.
struct CommandSpec {
    std::string_view button;   // control name
    std::string_view caption;  // UTF-8
    std::uint8_t code;
    bool enabled;              // state when the window opens; nothing changes it later
    bool startsReceiving;      // the click starts the receiving after its frame is written
};

// The code of the address write: its frame is the eight-byte form that carries the new address.
inline constexpr std::uint8_t kWriteAddressCode = 0xFF;

// The whole command set. This table is the one truth for the codes, the captions, which
// buttons are enabled and which clicks start the receiving.
//
// "开始标定" and "连续输出" send the same code, 0xA1: the sensor starts its calibration run by
// streaming, and the console treats both alike.
inline constexpr std::array<CommandSpec, 28> kCommands{{
    {"sudu1", "速度1", 0x01, true, false},
    {"sudu2", "速度2", 0x02, true, false},
    {"sudu3", "速度3", 0x03, true, false},
    {"sudu4", "速度4", 0x04, true, false},
    {"sudu5", "速度5", 0x05, true, false},
    {"Danci", "单次输出", 0xA0, true, true},
    {"KS_biaoding", "开始标定", 0xA1, true, true},
    {"LX_shuchu", "连续输出", 0xA1, true, true},
    {"X_zuida", "x最大", 0xB0, false, false},
    {"X_zuixiao", "x最小", 0xB1, false, false},
    {"Y_zuida", "y最大", 0xB2, false, false},
    {"Y_zuixiao", "y最小", 0xB3, false, false},
    {"JL_max", "纪录最大值", 0xB4, false, false},
    {"X0_zheng", "X0+", 0xB6, true, false},
    {"X0_fu", "X0-", 0xB7, true, false},
    {"X1_zheng", "X1+", 0xB8, false, false},
    {"X1_fu", "X1-", 0xB9, false, false},
    {"Y0_zheng", "Y0+", 0xBA, true, false},
    {"Y0_fu", "Y0-", 0xBB, true, false},
    {"Y1_zheng", "Y1+", 0xBC, false, false},
    {"Y1_fu", "Y1-", 0xBD, false, false},
    {"JL_lingdian", "纪录零点", 0xBE, true, false},
    {"XX_0", "x角置零", 0xD0, true, false},
    {"YY_0", "y角置零", 0xD1, true, false},
    {"HF_shezhi", "恢复工厂零点", 0xD2, true, false},
    {"ASCII", "ascii输出", 0xF0, false, false},
    {"Hexx", "hex输出", 0xF1, false, false},
    {"Dizhi", "写地址", kWriteAddressCode, true, false},
}};

std::span<const CommandSpec> commandTable();

// The row of a button, or nullptr for a name that is not a command button: for names that
// come from outside the code (the window's layout, a test's table).
const CommandSpec *findCommand(std::string_view button);

// The row of a button that the code names itself: a name that is no command button does not
// compile, so a typo cannot turn a command into nothing at run time.
consteval const CommandSpec &command(std::string_view button)
{
    for (const CommandSpec &row : kCommands)
        if (row.button == button)
            return row;
    throw "no command button of this name"; // never a constant expression: the build fails
}

// The speed command for speeds 1 to 5.
inline constexpr std::array<const CommandSpec *, 5> kSpeedCommands{
    &command("sudu1"), &command("sudu2"), &command("sudu3"), &command("sudu4"), &command("sudu5")};

} // namespace tilt
