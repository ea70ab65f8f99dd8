#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tilt {

// The files a run can be read back from, told apart by their content, never by their name:
// the console's log and its archives (and the recorder's logs, in the same record format), and
// the CSV that the recorder writes and the trend window exports.
enum class ReplayFormat { Log, Csv };

QString formatName(ReplayFormat format);

// One record line of the log, GBK bytes (or the same text in UTF-8) without the line end:
//   <number><spaces>X轴：<x>  Y轴：<y>  <date> <hh><sep><mm>[  校验错误]
// The views point into the line. The angles are read whatever the decimal separator the
// writer's locale had; the date is left as written, for the locale forms to read.
struct LogLine {
    qint64 recordNo = 0;
    // The line was written in UTF-8 (a log converted by an editor), not in GBK: its date too.
    bool utf8 = false;
    std::int32_t xMicroDeg = 0; // the log writes thousandths
    std::int32_t yMicroDeg = 0;
    bool damaged = false;
    std::string_view date;
    int hour = 0;
    int minute = 0;
};
bool parseLogLine(std::string_view line, LogLine &out);

// One data row of the CSV (not the header), without the line end.
struct CsvLine {
    qint64 utcMs = 0;       // with `localTime`: the wall time as written, read as if it were UTC
    qint32 utcOffsetS = 0;
    bool localTime = false; // the time carried no offset from UTC (a spreadsheet's own export)
    qint64 recordNo = 0;
    std::uint8_t address = 0;
    std::int32_t xMicroDeg = 0; // up to six decimals
    std::int32_t yMicroDeg = 0;
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    bool addressKnown = true; // the field was not empty
    bool rawKnown = true;     // both raw words were given (a converted log holds none)
    bool checksumOk = false;
    std::optional<std::int32_t> temperatureMilliC; // a row with temperature_c
};
bool parseCsvLine(std::string_view line, CsvLine &out);

// The mark that Notepad and spreadsheets put before UTF-8 text; it is no part of the first line.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
std::string_view withoutBom(std::string_view text);

// The CSV's header line, without its line end; files written before the temperature column
// have the shorter one, and their rows end at checksum_ok.
inline constexpr std::string_view kCsvHeader = "time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c";
inline constexpr std::string_view kCsvHeaderWithoutTemperature = "time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok";
bool isCsvHeader(std::string_view line);

// The format of a file from its first bytes (up to a few tens of kilobytes), or why it is
// none: a CSV opens with its header; a log has record lines among its first lines. `complete`
// says the head is the whole file. An empty head is a log not written to yet.
struct Sniffed {
    std::optional<ReplayFormat> format;
    QString why; // when there is no format
};
Sniffed sniffFormat(std::string_view head, bool complete);

} // namespace tilt
