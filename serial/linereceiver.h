#pragma once

#include "base/localtime.h"
#include "base/stampclock.h"
#include "protocol/framing.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

namespace tilt {

class SerialLink;

// A frame as the line's reader cut it, with the times of its last byte.
struct ReceivedFrame {
    QByteArray bytes;
    bool sound = true;   // its own check holds
    qint64 monoNs = 0;   // steady clock
    qint64 wallMs = 0;   // wall clock, ms since the epoch
    QString stampDate;   // the records' stamps of that moment
    QString stampTime;
};

// The receive side of the console and the recorder: from the first command that asks a sensor
// for output on, the link reads the line on a thread of its own and cuts it into frames (by
// default the sensor's 15-byte replies), and the frames come here whole and in order, each
// with the stamps of its last byte. It runs for the link's whole life, also while the port is
// closed and after it is opened again.
class LineReceiver : public QObject {
    Q_OBJECT
public:
    // The sensor's reply assembler, unless another framing is given.
    explicit LineReceiver(SerialLink &link, std::unique_ptr<Framing> framing = nullptr, QObject *parent = nullptr);
    ~LineReceiver() override;

    // Starts the reading; a receiver that runs already goes on unchanged.
    void start();
    bool isRunning() const { return m_running; }
    // Hands out now what the link has cut and not yet handed out (at the end of a run, after
    // the port's close).
    void takeWaiting() { onReceived(); }

    // The stamps of the present moment: the system's short date, hours and minutes.
    const QString &stampDate() const
    {
        m_clock.refresh();
        return m_clock.date();
    }
    const QString &stampTime() const
    {
        m_clock.refresh();
        return m_clock.time();
    }

signals:
    // Every frame, sound or not, in the order of its bytes.
    void frameReceived(const tilt::ReceivedFrame &frame);
    // A run of bytes that was no frame (noise, a reply cut for good), and the steady time of
    // its last byte.
    void blockDropped(qint64 size, qint64 monoNs);

private:
    void onReceived();

    SerialLink &m_link;
    std::unique_ptr<Framing> m_framing;
    mutable StampClock m_clock;
    LocalTime m_local;
    bool m_running = false;
};

} // namespace tilt

Q_DECLARE_METATYPE(tilt::ReceivedFrame)
