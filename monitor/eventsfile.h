#pragma once

#include "monitor/alarmmonitor.h"
#include "readings/csvwriter.h"

#include <QDate>
#include <QString>

namespace tilt::monitor {

// The alarm events as CSV, one file a day in the folder of the logs, named after the day of the
// events' local time: "tilt-events-2026-12-24.csv". The same writer as the readings' CSV
// (UTF-8, CR LF, a header once per file):
//   time,line,address,rule,event,level,value,threshold,state
//   2026-12-24T09:00:05.000+01:00,COM1,2,x.warning,raised,warning,1.0320,1.0000,warning
// value and threshold in degrees (seconds for the silence rule); level is the rule's, state the
// sensor's once the event is taken.
QByteArray eventsCsvHeader();
QByteArray eventsCsvRow(const AlarmEvent &event);

class EventsFile {
public:
    explicit EventsFile(QString folder) : m_folder(std::move(folder)) {}

    // Appended and flushed at once; false with errorString() when it could not be.
    bool write(const AlarmEvent &event);
    void close() { m_csv.close(); }

    QString pathFor(const QDate &day) const;
    QString errorString() const { return m_error; }

private:
    QString m_folder;
    QDate m_day;
    CsvWriter m_csv;
    QString m_error;
};

} // namespace tilt::monitor
