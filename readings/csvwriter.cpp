/*
 * Turns readings into CSV rows and appends them to a file or standard output. The row functions
 * only build bytes; CsvWriter owns the file and sends both header and rows through put(), which
 * reports a short write. open() remembers path and header so that reopen() can repeat it.
 */
#include "readings/csvwriter.h"

#include <cstdio>

namespace tilt {

QByteArray csvHeader()
{
    return QByteArrayLiteral("time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c\r\n");
}

QByteArray csvRow(const Reading &r)
{
    return csvRow(r, {});
}

QByteArray csvRow(const Reading &r, CsvKnown known)
{
    QByteArray row = isoTimeWithOffset(r.time).toUtf8();
    row += ',';
    row += QByteArray::number(r.recordNo);
    row += ',';
    if (known.address)
        row += QByteArray::number(r.address);
    row += ',';
    row += QByteArray::fromStdString(degreesText(r.xMicroDeg));
    row += ',';
    row += QByteArray::fromStdString(degreesText(r.yMicroDeg));
    row += ',';
    // A Modbus sensor has no raw words, as a console log keeps none.
    const bool raw = known.raw && r.hasRawWords();
    if (raw)
        row += QByteArray::number(r.xRaw);
    row += ',';
    if (raw)
        row += QByteArray::number(r.yRaw);
    // The literal carries the commas on both sides of the flag, so a reading without a temperature
    // ends in an empty last field.
    row += r.checksumOk ? QByteArrayLiteral(",1,") : QByteArrayLiteral(",0,");
    if (r.temperatureMilliC)
        row += QByteArray::fromStdString(celsiusText(*r.temperatureMilliC));
    row += "\r\n";
    return row;
}

QByteArray csvField(const QString &text)
{
    QByteArray f = text.toUtf8();
    if (!f.contains(',') && !f.contains('"') && !f.contains('\n') && !f.contains('\r'))
        return f;
    // Inner quotes are doubled before the outer ones are added: a,"b" becomes "a,""b""".
    f.replace('"', QByteArrayLiteral("\"\""));
    return '"' + f + '"';
}

bool CsvWriter::open(const QString &path, const QByteArray &header)
{
    // The old file must be closed first, since QFile's name may not change while it is open.
    close();
    m_path = path;
    m_header = header;
    if (path != QLatin1String("-"))
        m_file.setFileName(path);
    const bool ok = path == QLatin1String("-")
        ? m_file.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered)
        : m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    if (!ok)
        return false;
    // Standard output gets the header at each open, whatever size it reports; a file that already
    // holds bytes is continued without one.
    if (m_file.size() == 0 || path == QLatin1String("-"))
        return put(m_header);
    return true;
}

bool CsvWriter::reopen()
{
    if (m_path.isEmpty())
        return false;
    if (m_path == QLatin1String("-"))
        return m_file.isOpen();
    // open() takes references and assigns both members, so it is given copies.
    const QString path = m_path;
    const QByteArray header = m_header;
    return open(path, header);
}

void CsvWriter::close()
{
    if (m_file.isOpen())
        m_file.close();
}

bool CsvWriter::write(const Reading &reading)
{
    return m_file.isOpen() && put(csvRow(reading));
}

bool CsvWriter::put(const QByteArray &bytes)
{
    // QFile returns -1 on an error and a smaller count on a partial write; the comparison catches
    // both.
    return m_file.write(bytes) == bytes.size();
}

} // namespace tilt
