#include "base/localtime.h"

#include <QLocale>

#include <functional>

namespace tilt {

namespace {

constexpr qint64 kMinuteMs = 60'000;

int offsetAt(qint64 msSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).offsetFromUtc();
}

// The first instant in (from, from + limit] at which `changed` holds, given that it holds from
// that instant on for a while: scanned in steps shorter than any two changes of local time lie
// apart, then narrowed to the millisecond.
qint64 firstChange(qint64 from, const std::function<bool(qint64)> &changed)
{
    constexpr qint64 kStepMs = 15 * kMinuteMs;
    constexpr qint64 kLimitMs = 50 * 3600 * 1000LL; // longer than any local day
    qint64 before = from;
    qint64 after = from + kStepMs;
    while (!changed(after)) {
        before = after;
        after += kStepMs;
        if (after - from > kLimitMs)
            return after; // no change this far: a zone without days (cannot happen) still rotates
    }
    while (after - before > 1) {
        const qint64 mid = before + (after - before) / 2;
        if (changed(mid))
            after = mid;
        else
            before = mid;
    }
    return after;
}

} // namespace

QString LocalTime::timeSeparator()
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

QString LocalTime::stampDateOf(const QDateTime &localTime)
{
    return QLocale::system().toString(localTime.date(), QLocale::ShortFormat);
}

QString LocalTime::stampTimeOf(const QDateTime &localTime)
{
    const QTime t = localTime.time();
    return QStringLiteral("%1%2%3")
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(timeSeparator())
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

void LocalTime::refresh(qint64 msSinceEpoch)
{
    if (msSinceEpoch >= m_validFromMs && msSinceEpoch < m_validUntilMs)
        return;
    m_offsetS = offsetAt(msSinceEpoch);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::OffsetFromUTC, m_offsetS);
    m_date = stampDateOf(local);
    m_time = stampTimeOf(local);
    // The whole UTC minute holds this offset: a change of offset comes at the start of one.
    const qint64 intoMinute = ((msSinceEpoch % kMinuteMs) + kMinuteMs) % kMinuteMs;
    m_validFromMs = msSinceEpoch - intoMinute;
    m_validUntilMs = m_validFromMs + kMinuteMs;
    // An offset that is no whole number of minutes (old local mean times) is not kept.
    if (m_offsetS % 60 != 0)
        m_validFromMs = m_validUntilMs = 0;
}

QDateTime LocalTime::at(qint64 msSinceEpoch)
{
    refresh(msSinceEpoch);
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::OffsetFromUTC, m_offsetS);
}

qint64 LocalTime::nextLocalDay(qint64 msSinceEpoch)
{
    const QDate today = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).date();
    return firstChange(msSinceEpoch, [today](qint64 t) { return QDateTime::fromMSecsSinceEpoch(t).date() > today; });
}

qint64 LocalTime::nextLocalHour(qint64 msSinceEpoch)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    const QDate date = start.date();
    const int hour = start.time().hour();
    const int offset = start.offsetFromUtc();
    return firstChange(msSinceEpoch, [&](qint64 t) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(t);
        return local.offsetFromUtc() != offset || local.date() != date || local.time().hour() != hour;
    });
}

} // namespace tilt
