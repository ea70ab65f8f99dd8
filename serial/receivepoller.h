#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "serial/settlerule.h"
#include "serial/stampclock.h"

namespace tilt {

class SerialLink;

// The receive side of the console: a 3 ms timer that refreshes the date and time stamps and
// takes a reply off the port once its byte count has settled. Started by the first command
// that asks the sensor for output; never stopped, also not while the port is closed.
class ReceivePoller : public QObject {
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 3;

    explicit ReceivePoller(SerialLink &link, QObject *parent = nullptr);

    // Starts the timer; a poller that runs already goes on unchanged.
    void start();
    bool isRunning() const { return m_timer.isActive(); }

    const QString &stampDate() const { return m_clock.date(); }
    const QString &stampTime() const { return m_clock.time(); }
    std::int16_t lastInCount() const { return m_rule.lastInCount(); }

    // One tick, as the timer runs it.
    void tick();

signals:
    // Every block read, whatever its size. Blocks of exactly 15 bytes are measurement frames.
    void blockRead(const QByteArray &block);

private:
    SerialLink &m_link;
    QTimer m_timer;
    SettleRule m_rule;
    StampClock m_clock;
};

} // namespace tilt
