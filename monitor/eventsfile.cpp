/*
 * Formats alarm events as CSV rows and appends them to a file chosen by the date of each event. A
 * failed write leaves its reason in m_error and closes the file, so that the next event opens it
 * anew.
 */
#include "monitor/eventsfile.h"

#include <QDir>

namespace tilt::monitor {

QByteArray eventsCsvHeader()
{
    return QByteArrayLiteral("time,line,address,rule,event,level,value,threshold,state\r\n");
}

QByteArray eventsCsvRow(const AlarmEvent &e)
{
    QByteArray row = isoTimeWithOffset(e.time).toUtf8();
    row += ',' + csvField(e.sensor.line);
    row += ',' + QByteArray::number(e.sensor.address);
    row += ',' + csvField(e.rule);
    row += ',' + eventKindName(e.kind).toUtf8();
    row += ',' + stateName(e.level).toUtf8();
    // Four fixed decimals with a point in any locale: 1.032 is written as 1.0320.
    row += ',' + QByteArray::number(e.value, 'f', 4);
    row += ',' + QByteArray::number(e.threshold, 'f', 4);
    row += ',' + stateName(e.stateAfter).toUtf8() + "\r\n";
    return row;
}

QString EventsFile::pathFor(const QDate &day) const
{
    return QDir(m_folder).filePath(QStringLiteral("tilt-events-%1.csv").arg(day.toString(Qt::ISODate)));
}

bool EventsFile::write(const AlarmEvent &event)
{
    const QDate day = event.time.date();
    // The event's own date decides, not the clock: 23:59:59 and 00:00:01 go to two files, and a
    // late event of the day before switches back to that day's file.
    if (!m_csv.isOpen() || day != m_day) {
        m_day = day;
        if (!m_csv.open(pathFor(day), eventsCsvHeader())) {
            m_error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(pathFor(day)), m_csv.errorString());
            return false;
        }
    }
    if (!m_csv.writeRow(eventsCsvRow(event))) {
        m_error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(m_csv.path()), m_csv.errorString());
        // Opened again for the next event: the file may have been moved or its disk mended.
        m_csv.close();
        return false;
    }
    return true;
}

} // namespace tilt::monitor
