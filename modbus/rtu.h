#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tilt::modbus {

// A frame on the line: <address> <function> <data...> <CRC low> <CRC high>. The CRC is CRC-16
// with the reflected polynomial 0xA001 from 0xFFFF over every byte before it, sent low byte
// first, so that a sound frame's CRC over all its bytes, CRC included, is 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

enum class Function : std::uint8_t {
    ReadHolding = 0x03,
    ReadInput = 0x04,
};

// The most registers one read may ask for: a reply's byte count is one byte (250 / 2 = 125).
inline constexpr int kMaxReadCount = 125;
inline constexpr std::size_t kRequestSize = 8;

// 03 or 04: <address> <function> <start high> <start low> <count high> <count low> <CRC>.
std::vector<std::uint8_t> readRequest(std::uint8_t address, Function function, std::uint16_t start, std::uint16_t count);

struct Request {
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};
// An 8-byte request with a sound CRC (any function: a slave answers those it does not know
// with exception 1).
std::optional<Request> parseRequest(std::span<const std::uint8_t> frame);

// <address> <function> <byte count> <registers, high byte first...> <CRC>.
std::vector<std::uint8_t> registersReply(std::uint8_t address, std::uint8_t function, std::span<const std::uint16_t> registers);
// <address> <function | 0x80> <code> <CRC>.
std::vector<std::uint8_t> exceptionReply(std::uint8_t address, std::uint8_t function, std::uint8_t code);

// What the exception codes mean, for the messages; codes past 11 are "exception N".
const char *exceptionName(std::uint8_t code);

// The reply to one read, assembled from the bytes as they come, by its own structure: the
// function byte says whether an exception (5 bytes) or the registers (5 + the byte count) come,
// so the reply is complete at its last byte whatever the deliveries that brought it.
class ReplyAssembler {
public:
    enum class State {
        Waiting,   // not complete yet
        Registers, // a sound reply with the registers asked for
        Exception, // a sound exception reply
        Damaged,   // complete, but its CRC fails
        Mismatch,  // a sound frame that is not the reply asked for (another address, function or count)
    };

    void expect(std::uint8_t address, Function function, std::uint16_t count);
    // Takes bytes; past a complete reply they are extra (counted, not used).
    State feed(std::span<const std::uint8_t> bytes);
    State state() const { return m_state; }
    bool empty() const { return m_bytes.empty(); }
    std::size_t extraBytes() const { return m_extra; }
    const std::vector<std::uint16_t> &registers() const { return m_registers; }
    std::uint8_t exceptionCode() const { return m_exception; }

private:
    std::size_t expectedSize() const;

    std::uint8_t m_address = 0;
    std::uint8_t m_function = 0;
    std::uint16_t m_count = 0;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint16_t> m_registers;
    std::uint8_t m_exception = 0;
    std::size_t m_extra = 0;
    State m_state = State::Waiting;
};

enum class Parity : std::uint8_t { None, Even, Odd };

// The line's character: a start bit, eight data bits, the parity bit if any, one or two stop
// bits.
struct LineTiming {
    int baud = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;

    std::int64_t charNs() const;
    // The silence that ends a frame: 3.5 characters, and a fixed 1.75 ms above 19200 baud,
    // where the characters' time would be too short for the receivers to time it.
    std::int64_t frameGapNs() const;
};

} // namespace tilt::modbus
