// A kept file's bytes, whatever a file may hold: every line is either a record or skipped, a
// record read back is the one the index counted, and a parsed line written again by the log's
// and the CSV's own writers reads back the same.
#include "fuzzcheck.h"

#include "log/recordformat.h"
#include "protocol/measurement.h"
#include "readings/csvwriter.h"
#include "replay/replayformat.h"
#include "replay/replayrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <string_view>

using namespace tilt;

namespace {

// Cuts the bytes at line feeds and gives each line to both parsers in turn, so a line that both
// accept is checked in both forms. Bytes that end in a line feed yield one more, empty line: for
// "a\n" the passes see "a" and then "", since the loop still runs when pos equals the size.
void checkLines(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos <= bytes.size()) {
        // Without a further line feed, find returns npos and min turns it into the size. The last
        // line then ends with the data, and pos becomes size + 1, which ends the loop.
        const std::size_t end = std::min(bytes.find('\n', pos), bytes.size());
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        LogLine log;
        if (parseLogLine(line, log)) {
            // Written again as the console writes it, the record reads the same.
            const QByteArray again = recordLine(log.recordNo, QString::fromStdString(angleText(milliDegrees(log.xMicroDeg))),
                                                QString::fromStdString(angleText(milliDegrees(log.yMicroDeg))), QStringLiteral("2026/12/24"),
                                                QStringLiteral("%1:%2").arg(log.hour, 2, 10, QLatin1Char('0')).arg(log.minute, 2, 10, QLatin1Char('0')),
                                                log.damaged);
            LogLine back;
            // The last two bytes, the writer's line ending, are cut off, as the parser is given
            // lines without their line feed. The date written above is a fixed one and is not
            // among the fields compared.
            FUZZ_CHECK(parseLogLine(std::string_view(again.constData(), std::size_t(again.size() - 2)), back));
            FUZZ_CHECK(back.recordNo == log.recordNo && back.xMicroDeg == log.xMicroDeg && back.yMicroDeg == log.yMicroDeg);
            FUZZ_CHECK(back.damaged == log.damaged && back.hour == log.hour && back.minute == log.minute);
        }
        CsvLine csv;
        if (parseCsvLine(line, csv)) {
            Reading r;
            r.recordNo = csv.recordNo;
            r.time = QDateTime::fromMSecsSinceEpoch(csv.utcMs, QTimeZone(csv.utcOffsetS));
            r.address = csv.address;
            r.xMicroDeg = csv.xMicroDeg;
            r.yMicroDeg = csv.yMicroDeg;
            r.temperatureMilliC = csv.temperatureMilliC;
            r.xRaw = csv.xRaw;
            r.yRaw = csv.yRaw;
            r.checksumOk = csv.checksumOk;
            // An offset that QTimeZone does not accept gives an invalid time. Such a record, or
            // one whose year does not have four digits, is parsed but not written again.
            if (r.time.isValid() && r.time.date().year() >= 1000 && r.time.date().year() <= 9999) {
                const QByteArray again = csvRow(r);
                CsvLine back;
                FUZZ_CHECK(parseCsvLine(std::string_view(again.constData(), std::size_t(again.size() - 2)), back));
                FUZZ_CHECK(back.utcMs == csv.utcMs && back.recordNo == csv.recordNo && back.xMicroDeg == csv.xMicroDeg);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    checkLines(bytes);
    // The result is dropped: this call only has to return for any bytes.
    sniffFormat(bytes, true);

    // As a file: loaded or refused, never more records read back than indexed.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("input.txt"));
    {
        // The inner block closes the file, so that its bytes are written out before load() opens
        // it. Truncate matters because the folder is static and each input reuses the same name.
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(f.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    }
    ReplayRun run;
    ReplayRun::Options options;
    options.zone = QTimeZone::utc();
    QString error;
    // Refusing a file is a valid outcome, but it has to come with an error text.
    if (!run.load({path}, options, {}, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    const ReplayFile &file = run.files().front();
    FUZZ_CHECK(file.records + file.skipped <= file.lines + 1);
    std::vector<ReplaySample> samples;
    FUZZ_CHECK(run.readSamples(0, 0, file.records, samples));
    FUZZ_CHECK(qint64(samples.size()) == file.records);
    // Starts at 1 so that each sample has a predecessor; equal times pass, and no samples or a
    // single one compare nothing.
    for (std::size_t i = 1; i < samples.size(); ++i)
        FUZZ_CHECK(samples[i].ns >= samples[i - 1].ns);
    const ReplayRun::Stats st = run.summarize(run.firstNs(), run.lastNs());
    FUZZ_CHECK(st.readings == file.records);
    // The end is one past the last time, so the range has a width of 1 even when all records share
    // one time.
    run.columns(run.firstNs(), run.lastNs() + 1, 64);
    return 0;
}
