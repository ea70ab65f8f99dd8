#pragma once

#include "replay/replaydetail.h"
#include "replay/replayformat.h"
#include "replay/replayrun.h"

#include <QFile>

#include <cstring>
#include <string_view>
#include <vector>

namespace tilt {

// Whole lines of a file from an offset on, read a chunk at a time. A line longer than
// ReplayRun::kMaxLine is passed over without being held, and told as Overlong once.
class LineScanner {
public:
    enum Result { Line, Overlong, Tail, End, Error };

    LineScanner(QFile &file, qint64 offset, qint64 lineNo) : m_file(file), m_offset(offset), m_lineNo(lineNo)
    {
        m_buf.resize(std::size_t(replaydetail::kChunk + ReplayRun::kMaxLine));
        m_ok = m_file.seek(offset);
    }

    // The next line, without its LF; `offset` is where it began, `lineNo` its number (from 1).
    // Tail: the file ends in a line without its end (it may still be being written).
    Result next(std::string_view &line, qint64 &offset, qint64 &lineNo)
    {
        if (!m_ok)
            return Error;
        bool overlong = false;
        for (;;) {
            const char *begin = m_buf.data() + m_begin;
            const char *nl = static_cast<const char *>(std::memchr(begin, '\n', m_end - m_begin));
            if (nl) {
                const std::size_t len = std::size_t(nl - begin);
                offset = m_offset;
                lineNo = ++m_lineNo;
                m_offset += qint64(len) + 1;
                m_begin += len + 1;
                if (overlong || m_skipping) {
                    m_skipping = false;
                    return Overlong;
                }
                line = std::string_view(begin, len);
                if (lineNo == 1)
                    line = withoutBom(line);
                return Line;
            }
            if (m_end - m_begin >= std::size_t(ReplayRun::kMaxLine)) {
                // Too long for a record: its bytes are let go as they come.
                if (!m_skipping)
                    m_skipStart = m_offset;
                m_skipping = true;
                overlong = true;
                m_offset += qint64(m_end - m_begin);
                m_begin = m_end = 0;
            }
            if (m_eof) {
                if (m_skipping) {
                    // An overlong line that the file ends in: told once, and read again when
                    // the file grows.
                    m_skipping = false;
                    m_offset = m_skipStart;
                    return End;
                }
                if (m_begin < m_end) {
                    line = std::string_view(m_buf.data() + m_begin, m_end - m_begin);
                    offset = m_offset;
                    lineNo = m_lineNo + 1;
                    if (lineNo == 1)
                        line = withoutBom(line);
                    return Tail;
                }
                return End;
            }
            if (m_begin > 0) {
                std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
                m_end -= m_begin;
                m_begin = 0;
            }
            const qint64 got = m_file.read(m_buf.data() + m_end, qint64(m_buf.size() - m_end));
            if (got < 0)
                return Error;
            if (got == 0)
                m_eof = true;
            m_end += std::size_t(got);
        }
    }

    // Where the next line begins.
    qint64 position() const { return m_offset; }
    qint64 lineNo() const { return m_lineNo; }
    // Takes the tail as a line (the file is taken as ended there).
    void takeTail()
    {
        m_offset += qint64(m_end - m_begin);
        m_begin = m_end;
        ++m_lineNo;
    }

private:
    QFile &m_file;
    std::vector<char> m_buf;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    qint64 m_offset = 0;
    qint64 m_lineNo = 0;
    qint64 m_skipStart = 0;
    bool m_ok = false;
    bool m_eof = false;
    bool m_skipping = false;
};

// One record of either format, as the scan and the read-back both see it.
struct Parsed {
    std::int32_t x = 0, y = 0; // millionths of a degree
    bool ok = true;
    LogLine log;
    CsvLine csv;
};

bool parseLine(ReplayFormat format, std::string_view line, Parsed &p);

} // namespace tilt
