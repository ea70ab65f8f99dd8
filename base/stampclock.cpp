#include "base/stampclock.h"

#include <QDateTime>
#include <QLocale>

namespace tilt {

QString StampClock::timeSeparator()
{
    const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    bool quoted = false;
    for (const QChar c : format) {
        if (c == u'\'') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && !c.isLetter() && !c.isSpace())
            return QString(c);
    }
    return QStringLiteral(":");
}

void StampClock::refresh()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now >= m_validFromMs && now < m_validUntilMs)
        return;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now);
    refreshAt(local);
    const QDateTime minuteStart(local.date(), QTime(local.time().hour(), local.time().minute()));
    m_validFromMs = minuteStart.toMSecsSinceEpoch();
    m_validUntilMs = minuteStart.addSecs(60).toMSecsSinceEpoch();
    // A minute that the time zone rules make odd (a jump at a change of offset) is not cached.
    if (now < m_validFromMs || now >= m_validUntilMs)
        m_validFromMs = m_validUntilMs = 0;
}

void StampClock::refreshAt(const QDateTime &localTime)
{
    const QLocale locale = QLocale::system();
    m_date = locale.toString(localTime.date(), QLocale::ShortFormat);
    const QTime t = localTime.time();
    m_time = QStringLiteral("%1%2%3")
                 .arg(t.hour(), 2, 10, QLatin1Char('0'))
                 .arg(timeSeparator())
                 .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace tilt
