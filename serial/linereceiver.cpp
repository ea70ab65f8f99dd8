/*
 * Passes on what the link's reader has cut. start() lends the framing to the link, whose received
 * signal leads to onReceived(), which emits one signal for each unit taken.
 */
#include "serial/linereceiver.h"

#include "protocol/replyassembler.h"
#include "serial/seriallink.h"

namespace tilt {

LineReceiver::LineReceiver(SerialLink &link, std::unique_ptr<Framing> framing, QObject *parent)
    : QObject(parent), m_link(link), m_framing(framing ? std::move(framing) : std::make_unique<ReplyAssembler>())
{
    connect(&m_link, &SerialLink::received, this, &LineReceiver::onReceived);
}

LineReceiver::~LineReceiver()
{
    // The link's reader uses the framing: it ends before the framing goes.
    if (m_running)
        m_link.stopReceiving();
}

void LineReceiver::start()
{
    if (m_running)
        return;
    // Never cleared again, so the framing is handed over once and the destructor knows to stop the
    // reader.
    m_running = true;
    m_link.startReceiving(*m_framing);
}

void LineReceiver::onReceived()
{
    for (SerialLink::Received &r : m_link.takeReceived()) {
        const FramedUnit &u = r.unit;
        if (u.kind == FramedUnit::Kind::Dropped) {
            emit blockDropped(qint64(u.size), u.lastByteNs);
            continue;
        }
        ReceivedFrame f;
        f.bytes = QByteArray(reinterpret_cast<const char *>(u.bytes.data()), qsizetype(u.bytes.size()));
        f.sound = u.sound;
        f.monoNs = u.lastByteNs;
        f.wallMs = r.wallMs;
        // Stamped from the unit's own wall time, so a frame handed out late keeps the minute it
        // arrived in.
        f.stampDate = m_local.stampDate(r.wallMs);
        f.stampTime = m_local.stampTime(r.wallMs);
        emit frameReceived(f);
    }
}

} // namespace tilt
