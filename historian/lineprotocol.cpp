/*
 * Builds the text line the database takes for one reading, checks the operator's tag list and
 * spaces out timestamps. influxLine() passes the host, port and extra tags through escapeTag() and
 * appends the fields and the time it is given. That time comes from SeriesClock::place(), which
 * remembers the last one per address and has no lock, so calls on one clock must be serialised, as
 * InfluxWriter::take() does with its mutex.
 */
#include "historian/lineprotocol.h"

#include "protocol/measurement.h"

#include <QSet>

namespace tilt::historian {

namespace {

bool special(char c)
{
    return c == ',' || c == '=' || c == ' ';
}

} // namespace

QByteArray escapeTag(const QString &text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size() + 4);
    for (qsizetype i = 0; i < in.size(); ++i) {
        char c = in[i];
        // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
        // negative and turn into spaces.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
        if (c == '\\') {
            const bool last = i + 1 == in.size();
            // Looks at the raw next byte, so one below 0x20 counts too: it becomes an escaped
            // space on the next pass. "a\,b" gives "a\\\,b".
            const bool beforeSpecial = !last && (special(in[i + 1]) || static_cast<unsigned char>(in[i + 1]) < 0x20);
            out += (last || beforeSpecial) ? "\\\\" : "\\";
            continue;
        }
        if (special(c))
            out += '\\';
        out += c;
    }
    return out;
}

QByteArray influxLine(const Reading &r, const LineTags &tags, qint64 timeNs)
{
    QByteArray line = QByteArrayLiteral("tilt");
    QString host = tags.host;
    QString port = tags.line;
    for (const auto &[key, value] : tags.extra) {
        if (key == u"host")
            host = value;
        else if (key == u"line")
            port = value;
    }
    // An empty tag value is not allowed in the protocol: such a tag is left out.
    if (!host.isEmpty())
        line += QByteArrayLiteral(",host=") + escapeTag(host);
    if (!port.isEmpty())
        line += QByteArrayLiteral(",line=") + escapeTag(port);
    line += QByteArrayLiteral(",address=") + QByteArray::number(r.address);
    // Empty values are not filtered here; parseTagList() refuses them.
    for (const auto &[key, value] : tags.extra) {
        if (key == u"host" || key == u"line" || key == u"address")
            continue;
        line += ',' + escapeTag(key) + '=' + escapeTag(value);
    }
    // The unescaped space ends the tags and starts the fields, so x has no comma before it.
    line += QByteArrayLiteral(" x=") + QByteArray::fromStdString(degreesText(r.xMicroDeg));
    line += QByteArrayLiteral(",y=") + QByteArray::fromStdString(degreesText(r.yMicroDeg));
    line += r.checksumOk ? QByteArrayLiteral(",ok=true") : QByteArrayLiteral(",ok=false");
    if (r.temperatureMilliC)
        line += QByteArrayLiteral(",temperature_c=") + QByteArray::fromStdString(celsiusText(*r.temperatureMilliC));
    line += ' ';
    line += QByteArray::number(timeNs);
    return line;
}

std::optional<QList<QPair<QString, QString>>> parseTagList(const QString &text, QString *error)
{
    QList<QPair<QString, QString>> out;
    QSet<QString> seen;
    // A comma needs no check, since the split has used them up; a space passes and is escaped
    // later.
    const auto bad = [](const QString &s) {
        for (QChar c : s)
            if (c == u'\\' || c == u'=' || c.unicode() < 0x20 || c.unicode() == 0x7f)
                return true;
        return false;
    };
    // Empty text still yields one empty item, so it is refused, as is a trailing comma.
    for (const QString &item : text.split(u',')) {
        // Splits at the first equals sign: "a=b=c" gives the value "b=c", which bad() then
        // refuses.
        const qsizetype eq = item.indexOf(u'=');
        const QString key = eq < 0 ? item : item.left(eq);
        const QString value = eq < 0 ? QString() : item.mid(eq + 1);
        if (eq < 0 || key.isEmpty() || value.isEmpty() || bad(key) || bad(value)) {
            *error = QStringLiteral("expected key=value pairs separated by commas, without a backslash or a control "
                                    "character, got '%1'")
                         .arg(item);
            return std::nullopt;
        }
        if (key == u"address") {
            *error = QStringLiteral("the tag 'address' is each reading's own");
            return std::nullopt;
        }
        if (seen.contains(key)) {
            *error = QStringLiteral("the tag '%1' is given twice").arg(key);
            return std::nullopt;
        }
        seen.insert(key);
        out.append({key, value});
    }
    return out;
}

// Two readings at 5 ms get 5000000 and 5000001 ns; one at 4 ms after them lies over a millisecond
// back and keeps 4000000.
qint64 SeriesClock::place(std::uint8_t address, qint64 wallMs)
{
    qint64 ns = wallMs * 1'000'000;
    // Only within the millisecond: a wall clock set back further is taken as it is, rather than
    // stamping every later reading after the last one before the step.
    if (ns <= m_last[address] && m_last[address] - ns < 1'000'000)
        ns = m_last[address] + 1;
    m_last[address] = ns;
    return ns;
}

} // namespace tilt::historian
