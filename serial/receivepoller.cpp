#include "serial/receivepoller.h"

#include "serial/seriallink.h"

namespace tilt {

ReceivePoller::ReceivePoller(SerialLink &link, QObject *parent) : QObject(parent), m_link(link)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, &ReceivePoller::onTimer);
}

void ReceivePoller::start()
{
    if (m_timer.isActive())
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
}

void ReceivePoller::tick()
{
    m_clock.refresh();
    if (m_rule.tick([this] { return m_link.bytesWaiting(); }) == SettleRule::Step::Read)
        emit blockRead(m_link.readAll());
}

} // namespace tilt
