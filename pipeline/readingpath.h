#pragma once

#include "base/localtime.h"
#include "pipeline/readingoutput.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "readings/clock.h"
#include "readings/reading.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tilt {

class MeasurementLog;

// Where the reading path records each reading's line: the console's working log, or the
// recorder's files (one per address, begun anew at midnight or on the hour).
class RecordSink {
public:
    virtual ~RecordSink() = default;

    struct Line {
        std::uint8_t address; // the address the reading is recorded under
        const QString &xText;
        const QString &yText;
        const QString &stampDate;
        const QString &stampTime;
        const QDateTime &time; // the reading's local time
        bool damaged;          // its frame's checksum failed: the line carries the mark
    };
    // Records the line and gives its record number. A line that is not taken (a log that has
    // ended, a hold that is full) is given the number it would have had.
    virtual qint64 record(const Line &line) = 0;
};

// One measurement log as the record sink: what the console writes into. Once stopped, lines
// are no longer taken (the run has ended) and get the number the next record would have.
class LogRecordSink : public RecordSink {
public:
    explicit LogRecordSink(MeasurementLog &log) : m_log(log) {}
    qint64 record(const Line &line) override;
    void stop() { m_stopped = true; }

private:
    MeasurementLog &m_log;
    bool m_stopped = false;
};

// The one path every 15-byte block read from the port takes, in the console and in the
// recorder alike: decode, stamp (the local time and the steady clock), record in the log, and
// hand the reading to every output. It runs on the program's thread and waits on nothing: the
// log and the outputs take their lines and readings without waiting for their I/O.
class ReadingPath {
public:
    // Gives the address a decoded frame is recorded under. Without one, the frame's own; the
    // recorder gives a damaged frame the address of the sensor it asked and awaits a reply
    // from, and none (std::nullopt) when it awaits none: such a frame is neither recorded nor
    // handed on.
    using AddressRule = std::function<std::optional<std::uint8_t>(const Measurement &)>;

    // `sink` outlives the path. The angle texts take the system's decimal separator.
    explicit ReadingPath(RecordSink &sink);
    ReadingPath(const ReadingPath &) = delete;
    ReadingPath &operator=(const ReadingPath &) = delete;

    void setAddressRule(AddressRule rule) { m_addressRule = std::move(rule); }

    // The output gets every reading taken from now on, after its record, in order, until it
    // is removed. Not owned; it outlives its place in the path.
    void addOutput(ReadingOutput &output);
    void removeOutput(ReadingOutput &output);
    const std::vector<ReadingOutput *> &outputs() const { return m_outputs; }

    // One frame as the path decoded it, and the reading it recorded and handed on.
    struct DecodedFrame {
        bool recorded = false; // false: the address rule gave it no address; nothing below was made
        Measurement measurement;
        Reading reading;      // under the address it is recorded under, with its record number
        QString xText;        // the angles as shown and logged
        QString yText;
    };

    // When a frame's last byte was read, on the steady and the wall clock.
    struct Arrival {
        qint64 monoNs = 0;
        qint64 wallMs = 0;
    };

    // One frame, as the line's reader cut it, with the log's stamps of its arrival; without
    // an arrival, it came now. The result stays valid until the next takeFrame().
    const DecodedFrame &takeFrame(std::span<const std::uint8_t, kMeasurementFrameSize> frame, const QString &stampDate,
                      const QString &stampTime, const Arrival *arrival = nullptr);

    // A reading of another kind of sensor (a Modbus sensor's registers): its address, angles
    // and temperature set, the rest (the times, the record number, the sequence) made here, as
    // for a frame. Its line in the log has the angles in thousandths, without the mark.
    const Reading &takeReading(const Reading &values, const QString &stampDate, const QString &stampTime,
                               const Arrival *arrival = nullptr);

    // A run of bytes that was no frame: handed to every output as it is (see
    // ReadingOutput::blockDropped), neither decoded nor recorded.
    void dropBlock(qint64 size, const Arrival *arrival = nullptr);

    // Readings taken so far: the sequence number of the latest.
    qint64 taken() const { return m_seq; }

    // The end of the run: every output finishes (see ReadingOutput::finish), in the order
    // they were added, each with up to `waitMs`.
    void finishOutputs(int waitMs);

private:
    void recordAndHandOn(Reading &reading, const QString &xText, const QString &yText, const QString &stampDate,
                       const QString &stampTime, bool damaged);

    RecordSink &m_sink;
    AddressRule m_addressRule;
    std::vector<ReadingOutput *> m_outputs;
    std::string m_decimalSeparator;
    LocalTime m_localTime;
    qint64 m_seq = 0;
    DecodedFrame m_decoded;
};

} // namespace tilt
