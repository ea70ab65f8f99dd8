#pragma once

#include "modbus/registermap.h"
#include "modbus/rtu.h"
#include "readings/reading.h"
#include "serial/linereceiver.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace tilt {
class SerialLink;
}

namespace tilt::record {

// The master of a Modbus RTU line on the serial link: every sensor of the map in turn, each
// with the reads its registers take, one request on the line at a time. The link's reader cuts
// the replies by their structure (RtuFraming) and the receiver hands them here whole, with the
// time of their last byte. A request goes out only after the line has been silent for the frame
// gap (3.5 characters) and the turnaround since then; a read that has no reply when the reply
// timeout (counted from the request's last byte on the wire) runs out has none. Whatever one
// sensor does (no answer, a damaged reply, an exception) ends its turn and no other's.
class ModbusPoller : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Reading,   // every read of the turn answered: a reading
        NoAnswer,  // nothing came within the reply timeout
        Damaged,   // a reply whose CRC fails, or one cut short
        Exception, // the sensor answered with an exception
        BadValue,  // the registers hold no angle (not finite, or past ±2147°)
    };

    // `receiver` reads `link` with an RtuFraming.
    ModbusPoller(SerialLink &link, LineReceiver &receiver, modbus::LineMap map, int replyTimeoutMs, int intervalMs,
                 QObject *parent = nullptr);

    // The port is open: rounds begin. stop(): the port went away, or the run ends.
    void start();
    void stop();
    // The run ends: no request goes out any more, and `done` runs once the read on its way has
    // its reply or its time-out (at once when none is), so that the last reply is recorded
    // whole rather than cut by the end.
    void finishRead(std::function<void()> done);

    // Each turn's end: the sensor's address and what came of it; a reading with its address,
    // angles and temperature set, and the last reply of its turn (its arrival and stamps).
    std::function<void(std::uint8_t address, Outcome outcome, const Reading &reading, const ReceivedFrame &last)> onTurn;
    // A sensor's problem, said once for each kind of it (an exception's code, a wrong reply).
    std::function<void(const QString &text)> onNote;

    // Bytes that came outside any read's reply (late replies, noise), dropped.
    qint64 strayBytes() const { return m_strayBytes; }
    // Sound frames in a sensor's turn that were not its reply (another slave's, a late one).
    qint64 wrongReplies() const { return m_wrongReplies; }

private:
    void startRound();
    void sendNext();
    void onFrame(const ReceivedFrame &frame);
    void onDropped(qint64 size, qint64 monoNs);
    void onReplyTimeout();
    void endRead(modbus::ReplyAssembler::State state, std::int64_t silentFromNs);
    void endTurn(Outcome outcome, const Reading &reading = {});
    void sayOnce(const QString &key, const QString &text);
    std::int64_t nowNs() const;

    SerialLink &m_link;
    modbus::LineMap m_map;
    int m_replyTimeoutMs;
    int m_intervalMs;
    modbus::ReplyAssembler m_reply;
    QTimer m_round;
    QTimer m_gap;
    QTimer m_replyTimer;
    bool m_running = false;
    std::function<void()> m_readFinished; // set while the end waits for the read on its way
    bool m_waiting = false;   // a request is out and its reply not complete
    bool m_cutShort = false;  // bytes came in the read's time that made no reply
    bool m_roundDue = false;
    std::size_t m_sensor = 0; // the sensor whose turn it is, in the map
    std::size_t m_read = 0;   // its read going or next
    std::vector<std::vector<std::uint16_t>> m_registers; // of the turn's reads so far
    ReceivedFrame m_last; // the turn's last reply
    std::int64_t m_lineFreeNs = 0; // the next request may start then
    qint64 m_strayBytes = 0;
    qint64 m_wrongReplies = 0;
    std::set<QString> m_said;
};

} // namespace tilt::record
