/*
 * Builds and checks the frames of Modbus RTU register reads and times the line that carries them.
 * The builders write a frame's fields and close it through appendCrc; parseRequest and
 * ReplyAssembler run crc16 over a whole frame and look for 0. For a reply, expect() comes first
 * and records what was asked, then feed() takes the bytes in pieces of any size until the state
 * leaves Waiting, where it stays until the next expect().
 */
#include "modbus/rtu.h"

namespace tilt::modbus {

namespace {

void appendCrc(std::vector<std::uint8_t> &frame)
{
    // Taken before the pushes below lengthen the frame, so it covers the fields alone. A CRC of
    // 0x1234 goes out as 34 12.
    const std::uint16_t crc = crc16(frame);
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
}

} // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        // One step per bit, lowest first: a 1 shifted out folds the polynomial in. 0x0003 becomes
        // 0x0001 ^ 0xA001 = 0xA000, while 0x0002 just becomes 0x0001.
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

std::vector<std::uint8_t> readRequest(std::uint8_t address, Function function, std::uint16_t start, std::uint16_t count)
{
    std::vector<std::uint8_t> f{address, std::uint8_t(function), std::uint8_t(start >> 8), std::uint8_t(start & 0xFF),
                                std::uint8_t(count >> 8), std::uint8_t(count & 0xFF)};
    appendCrc(f);
    return f;
}

std::optional<Request> parseRequest(std::span<const std::uint8_t> frame)
{
    if (frame.size() != kRequestSize || crc16(frame) != 0)
        return std::nullopt;
    // The size test above makes these fixed indexes valid. High bytes come first: 01 2C is 300.
    return Request{frame[0], frame[1], std::uint16_t(frame[2] << 8 | frame[3]), std::uint16_t(frame[4] << 8 | frame[5])};
}

std::vector<std::uint8_t> registersReply(std::uint8_t address, std::uint8_t function, std::span<const std::uint16_t> registers)
{
    std::vector<std::uint8_t> f{address, function, std::uint8_t(registers.size() * 2)};
    for (const std::uint16_t r : registers) {
        f.push_back(std::uint8_t(r >> 8));
        f.push_back(std::uint8_t(r & 0xFF));
    }
    appendCrc(f);
    return f;
}

std::vector<std::uint8_t> exceptionReply(std::uint8_t address, std::uint8_t function, std::uint8_t code)
{
    std::vector<std::uint8_t> f{address, std::uint8_t(function | 0x80), code};
    appendCrc(f);
    return f;
}

const char *exceptionName(std::uint8_t code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return nullptr;
    }
}

void ReplyAssembler::expect(std::uint8_t address, Function function, std::uint16_t count)
{
    m_address = address;
    m_function = std::uint8_t(function);
    m_count = count;
    m_bytes.clear();
    m_registers.clear();
    m_exception = 0;
    m_extra = 0;
    m_state = State::Waiting;
}

std::size_t ReplyAssembler::expectedSize() const
{
    if (m_bytes.size() < 2)
        return 0;
    // Tested before the third byte is taken for a count: in an exception that byte is the code.
    if (m_bytes[1] & 0x80)
        return 5;
    if (m_bytes.size() < 3)
        return 0;
    // Address, function, count and two CRC bytes around the data: 2 registers make 5 + 4 = 9.
    return 5 + std::size_t(m_bytes[2]);
}

ReplyAssembler::State ReplyAssembler::feed(std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t b : bytes) {
        if (m_state != State::Waiting) {
            ++m_extra;
            continue;
        }
        m_bytes.push_back(b);
        const std::size_t size = expectedSize();
        if (size == 0 || m_bytes.size() < size)
            continue;
        // The CRC is judged before the fields, which mean nothing in a damaged frame. The mask
        // below lets an exception to function 3 (0x83) match the 3 asked for.
        if (crc16(m_bytes) != 0) {
            m_state = State::Damaged;
        } else if (m_bytes[0] != m_address || (m_bytes[1] & 0x7F) != m_function) {
            m_state = State::Mismatch;
        } else if (m_bytes[1] & 0x80) {
            m_exception = m_bytes[2];
            m_state = State::Exception;
        } else if (m_bytes[2] != m_count * 2) {
            m_state = State::Mismatch;
        } else {
            for (std::size_t i = 0; i < m_count; ++i)
                m_registers.push_back(std::uint16_t(m_bytes[3 + 2 * i] << 8 | m_bytes[4 + 2 * i]));
            m_state = State::Registers;
        }
    }
    return m_state;
}

std::int64_t LineTiming::charNs() const
{
    const int bits = 1 + 8 + (parity == Parity::None ? 0 : 1) + stopBits;
    // Multiplied before dividing, in 64 bits, to keep the nanoseconds: 10 bits at 9600 baud take
    // 1,041,666 ns.
    return std::int64_t(bits) * 1'000'000'000 / baud;
}

std::int64_t LineTiming::frameGapNs() const
{
    // 3.5 characters in integers: 1,041,666 * 7 / 2 = 3,645,831 ns.
    return baud > 19200 ? 1'750'000 : charNs() * 7 / 2;
}

} // namespace tilt::modbus
