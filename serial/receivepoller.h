#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "serial/settlerule.h"
#include "base/stampclock.h"

namespace tilt {

class SerialLink;

// The receive side of the console: a 3 ms timer that refreshes the date and time stamps and
// takes a reply off the port once its byte count has settled. Started by the first command
// that asks the sensor for output; never stopped, also not while the port is closed.
//
// A tick that finds nothing waiting changes nothing but the stamps, and so does every tick
// after it until a byte arrives. So the timer sleeps from such a tick until the link reports
// an arrival (bytes or a hang-up on the line, the port opened), and the stamps are brought up
// to date whenever they are read in the meantime: the console idles without a wake-up every
// 3 ms, and every tick that could change something still comes on its schedule.
class ReceivePoller : public QObject {
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 3;

    explicit ReceivePoller(SerialLink &link, QObject *parent = nullptr);

    // Starts the timer; a poller that runs already goes on unchanged.
    void start();
    bool isRunning() const { return m_timer.isActive() || m_sleeping; }
    // Running, and asleep until something arrives (for tests and benchmarks).
    bool isSleeping() const { return m_sleeping; }

    const QString &stampDate() const
    {
        freshenStamps();
        return m_clock.date();
    }
    const QString &stampTime() const
    {
        freshenStamps();
        return m_clock.time();
    }
    std::int16_t lastInCount() const { return m_rule.lastInCount(); }

    // One tick, as the timer runs it.
    void tick();

    // The least time between two ticks of the timer. After a late tick a precise timer fires
    // the next one on its old schedule, which can be well under a byte's time (1.04 ms at 9600
    // baud) later: two looks that close see the same count in the middle of a frame and would
    // cut it. Such a tick is passed over; the next comes on time. The bound stays well below
    // the period, for passing over a tick delays the read, and the silence between two frames
    // at the line's limit leaves room for little more than two ticks.
    static constexpr qint64 kMinTickSpacingNs = 1'500'000;

signals:
    // Every block read, whatever its size. Blocks of exactly 15 bytes are measurement frames.
    void blockRead(const QByteArray &block);

private:
    void onTimer();
    void onArrived();
    void freshenStamps() const
    {
        if (m_sleeping)
            m_clock.refresh(); // the ticks it sleeps through would have
    }

    SerialLink &m_link;
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    SettleRule m_rule;
    SettleRule::Step m_lastStep = SettleRule::Step::Idle;
    mutable StampClock m_clock;
    bool m_sleeping = false;
};

} // namespace tilt
