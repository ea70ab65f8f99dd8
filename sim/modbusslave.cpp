/*
 * Cuts Modbus requests out of a raw byte stream and answers them for a simulated sensor.
 * RequestFramer keeps the unfinished frame and the time of the last bytes between calls, and
 * yields a request as soon as parseRequest accepts the newest eight bytes. slaveReply takes one
 * such request, builds the whole register map afresh from the given values and cuts the asked
 * range out of it, so a reply holds the readings of one moment.
 */
#include "sim/modbusslave.h"

#include "modbus/registermap.h"

#include <cmath>

namespace tilt::sim {

namespace {

void append(std::vector<std::uint16_t> &to, const std::vector<std::uint16_t> &words)
{
    to.insert(to.end(), words.begin(), words.end());
}

} // namespace

std::vector<std::uint16_t> inputRegisters(const ModbusValues &v)
{
    const modbus::RegisterField f{modbus::Function::ReadInput, 0, modbus::ValueType::Float32, modbus::WordOrder::Abcd};
    const modbus::RegisterField t{modbus::Function::ReadInput, 4, modbus::ValueType::Int16, modbus::WordOrder::Abcd};
    std::vector<std::uint16_t> r;
    append(r, modbus::encodeValue(f, v.xDeg));
    append(r, modbus::encodeValue(f, v.yDeg));
    // Rounding comes before the encoding so that the nearest tenth is sent: 21.37 °C gives 213.7
    // and is passed on as 214.
    append(r, modbus::encodeValue(t, std::round(v.temperatureC * 10)));
    return r;
}

std::vector<std::uint16_t> holdingRegisters(const ModbusValues &v)
{
    const modbus::RegisterField m{modbus::Function::ReadHolding, 0, modbus::ValueType::Int32, modbus::WordOrder::Abcd};
    std::vector<std::uint16_t> r;
    append(r, modbus::encodeValue(m, std::round(v.xDeg * 1000)));
    append(r, modbus::encodeValue(m, std::round(v.yDeg * 1000)));
    return r;
}

std::vector<std::uint8_t> slaveReply(const modbus::Request &q, const ModbusValues &v)
{
    std::vector<std::uint16_t> map;
    if (q.function == std::uint8_t(modbus::Function::ReadInput))
        map = inputRegisters(v);
    else if (q.function == std::uint8_t(modbus::Function::ReadHolding))
        map = holdingRegisters(v);
    else
        return modbus::exceptionReply(q.address, q.function, 1);
    if (q.count == 0 || q.count > modbus::kMaxReadCount)
        return modbus::exceptionReply(q.address, q.function, 3);
    // Keeps subspan below in range. The five input registers allow start 3 with count 2, which
    // ends at 5, but not start 4 with count 2.
    if (std::size_t(q.start) + q.count > map.size())
        return modbus::exceptionReply(q.address, q.function, 2);
    return modbus::registersReply(q.address, q.function, std::span(map).subspan(q.start, q.count));
}

std::vector<modbus::Request> RequestFramer::feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs)
{
    std::vector<modbus::Request> out;
    if (bytes.empty())
        return out;
    if (!m_frame.empty() && nowNs - m_lastNs > m_gapNs) {
        m_dropped += m_frame.size();
        m_frame.clear();
    }
    m_lastNs = nowNs;
    for (const std::uint8_t b : bytes) {
        m_frame.push_back(b);
        if (m_frame.size() < modbus::kRequestSize)
            continue;
        // A master sends one request and waits: a sound 8-byte frame is taken at once, as a
        // slave takes it at the silence that follows.
        if (const auto q = modbus::parseRequest(std::span(m_frame).last(modbus::kRequestSize))) {
            // Bytes ahead of the accepted eight count as dropped: with 11 held, 3 are.
            m_dropped += m_frame.size() - modbus::kRequestSize;
            m_frame.clear();
            out.push_back(*q);
        }
    }
    return out;
}

} // namespace tilt::sim
