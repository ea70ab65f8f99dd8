#include "serial/receivepoller.h"

#include "serial/seriallink.h"

namespace tilt {

ReceivePoller::ReceivePoller(SerialLink &link, QObject *parent) : QObject(parent), m_link(link)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, &ReceivePoller::onTimer);
    connect(&m_link, &SerialLink::arrived, this, &ReceivePoller::onArrived);
}

void ReceivePoller::start()
{
    if (isRunning())
        return;
    m_link.pollReception();
    m_timer.start();
}

void ReceivePoller::onTimer()
{
    if (m_sinceTick.isValid() && m_sinceTick.nsecsElapsed() < kMinTickSpacingNs)
        return;
    m_sinceTick.start();
    tick();
    // Nothing waiting, and the kept count is 0: until a byte arrives, every tick would find
    // the same.
    if (m_lastStep == SettleRule::Step::Idle) {
        m_timer.stop();
        m_sleeping = true;
        m_link.armArrival();
    }
}

void ReceivePoller::onArrived()
{
    if (!m_sleeping)
        return;
    m_sleeping = false;
    // The schedule starts again from here: the next tick counts what has arrived by then.
    m_timer.start();
}

void ReceivePoller::tick()
{
    m_clock.refresh();
    m_lastStep = m_rule.tick([this] { return m_link.bytesWaiting(); });
    if (m_lastStep == SettleRule::Step::Read)
        emit blockRead(m_link.readAll());
}

} // namespace tilt
