#pragma once

#include "readings/reading.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace tilt {

// The readings as CSV, the one format that the trend window exports and the recorder writes:
// UTF-8, RFC 4180 lines ended by CR LF, a header line, one row per decoded reply:
//   time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c
//   2026-12-22T14:05:01.123+01:00,1,2,0.123,-1.250,4660,0,1,
//   2026-12-22T14:05:01.160+01:00,2,7,45.012345,-0.5,,,1,21.5
// Angles in degrees at full precision (three decimals for this sensor's frames, up to six) and
// a point whatever the locale (a comma would split the field); raw words unsigned, empty for a
// Modbus sensor (it has none); checksum_ok 1 or 0 (a Modbus reading is one only when its CRC
// held: always 1); temperature_c in °C, empty when the sensor reports none.
QByteArray csvHeader();
QByteArray csvRow(const Reading &reading);
// What the source of a row held: a field it did not hold (a console log keeps neither the
// address nor the raw words) is left empty rather than made up.
struct CsvKnown {
    bool address = true;
    bool raw = true;
};
QByteArray csvRow(const Reading &reading, CsvKnown known);
// One field of a row: quoted, with its quotes doubled, when it holds a comma, a quote or a line end.
QByteArray csvField(const QString &text);

// Appends rows to a file, or to standard output for the path "-". The header is written when
// the file is new or empty, so that reopening an existing file (after a log rotation tool
// moved it, say) continues it without a second header. Every row is flushed as it is written.
class CsvWriter {
public:
    CsvWriter() = default;
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    // False with errorString() when the file cannot be opened. `header` is the readings' unless
    // another table (the alarm events) is written.
    bool open(const QString &path, const QByteArray &header = csvHeader());
    // Closes and opens the same path again.
    bool reopen();
    void close();
    bool isOpen() const { return m_file.isOpen(); }

    // False when the row could not be written whole.
    bool write(const Reading &reading);
    // A row of another table, whole with its line end.
    bool writeRow(const QByteArray &row) { return m_file.isOpen() && put(row); }

    QString path() const { return m_path; }
    QString errorString() const { return m_file.errorString(); }

private:
    bool put(const QByteArray &bytes);

    QString m_path;
    QByteArray m_header;
    QFile m_file;
};

} // namespace tilt
