/*
 * Stamps each frame or ready-made reading with both clocks, has the sink record it, then hands it
 * to the outputs in the order they were added. takeFrame() and takeReading() fill the same
 * m_decoded, so each call overwrites what the other returned. Both end in recordAndHandOn(), while
 * a dropped block goes past the sink straight to the outputs.
 */
#include "pipeline/readingpath.h"

#include "log/measurementlog.h"

#include <QLocale>

#include <algorithm>

namespace tilt {

qint64 LogRecordSink::record(const Line &line)
{
    // Read before the append, so that it is this line's number and not the next one's.
    const qint64 recordNo = m_log.nextRecordNo();
    if (!m_stopped)
        m_log.append(line.xText, line.yText, line.stampDate, line.stampTime, line.damaged);
    return recordNo;
}

ReadingPath::ReadingPath(RecordSink &sink)
    : m_sink(sink), m_decimalSeparator(QLocale::system().decimalPoint().toStdString())
{
}

void ReadingPath::addOutput(ReadingOutput &output)
{
    // A second entry would hand the output each reading twice, so adding it again changes nothing.
    if (std::find(m_outputs.begin(), m_outputs.end(), &output) == m_outputs.end())
        m_outputs.push_back(&output);
}

void ReadingPath::removeOutput(ReadingOutput &output)
{
    m_outputs.erase(std::remove(m_outputs.begin(), m_outputs.end(), &output), m_outputs.end());
}

const ReadingPath::DecodedFrame &ReadingPath::takeFrame(std::span<const std::uint8_t, kMeasurementFrameSize> frame,
                                                        const QString &stampDate, const QString &stampTime, const Arrival *arrival)
{
    DecodedFrame &t = m_decoded;
    t.measurement = decodeMeasurement(frame);
    const Measurement &m = t.measurement;
    const qint64 monoNs = arrival ? arrival->monoNs : monotonicNowNs();
    const QDateTime time = arrival ? m_localTime.at(arrival->wallMs) : m_localTime.now();
    const std::optional<std::uint8_t> address = m_addressRule ? m_addressRule(m) : std::optional(m.address);
    t.recorded = address.has_value();
    // The sequence does not advance here, and the reading and texts in t still hold the previous
    // values: check `recorded` before using them.
    if (!t.recorded)
        return t;
    t.xText = QString::fromStdString(angleText(m.xMilliDeg, m_decimalSeparator));
    t.yText = QString::fromStdString(angleText(m.yMilliDeg, m_decimalSeparator));
    t.reading = makeReading(m, 0, monoNs, time);
    // Set before recording, so that the sink and the outputs see the rule's address even where the
    // frame carries another.
    t.reading.address = *address;
    recordAndHandOn(t.reading, t.xText, t.yText, stampDate, stampTime, !m.checksumOk);
    return t;
}

const Reading &ReadingPath::takeReading(const Reading &values, const QString &stampDate, const QString &stampTime,
                                        const Arrival *arrival)
{
    DecodedFrame &t = m_decoded;
    t.recorded = true;
    // Cleared so that no earlier frame's measurement stands beside this reading.
    t.measurement = {};
    t.reading = values;
    t.reading.monotonicNs = arrival ? arrival->monoNs : monotonicNowNs();
    t.reading.time = arrival ? m_localTime.at(arrival->wallMs) : m_localTime.now();
    t.xText = QString::fromStdString(angleText(milliDegrees(values.xMicroDeg), m_decimalSeparator));
    t.yText = QString::fromStdString(angleText(milliDegrees(values.yMicroDeg), m_decimalSeparator));
    recordAndHandOn(t.reading, t.xText, t.yText, stampDate, stampTime, !values.checksumOk);
    return t.reading;
}

void ReadingPath::recordAndHandOn(Reading &reading, const QString &xText, const QString &yText, const QString &stampDate,
                                  const QString &stampTime, bool damaged)
{
    // The record comes first because the outputs receive the reading with its record number
    // already set. The sequence starts at 1, and taken() equals the latest one.
    reading.recordNo = m_sink.record({reading.address, xText, yText, stampDate, stampTime, reading.time, damaged});
    reading.seq = ++m_seq;
    for (ReadingOutput *output : m_outputs)
        output->take(reading);
}

void ReadingPath::dropBlock(qint64 size, const Arrival *arrival)
{
    const qint64 monoNs = arrival ? arrival->monoNs : monotonicNowNs();
    for (ReadingOutput *output : m_outputs)
        output->blockDropped(monoNs, size);
}

// The outputs finish one after another, so the waits add up: three outputs with 2000 ms each may
// take 6 seconds.
void ReadingPath::finishOutputs(int waitMs)
{
    for (ReadingOutput *output : m_outputs)
        output->finish(waitMs);
}

} // namespace tilt
