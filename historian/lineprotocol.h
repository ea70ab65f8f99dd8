#pragma once

#include "readings/reading.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace tilt::historian {

// The tags every line of a run carries, in this order: host, line (the port's name), then the
// operator's own (--influx-tags); the address comes from each reading. An operator's tag of the
// same key as one of the first two takes its place.
struct LineTags {
    QString host;
    QString line;
    QList<QPair<QString, QString>> extra;
};

// One reading as a line of the line protocol, without its line end:
//   tilt,host=<host>,line=<port>,address=2 x=1.234,y=-0.250,ok=true <ns>
// A damaged frame keeps its angles and says ok=false, so that a dashboard can count it and
// leave it out. `timeNs` is the reading's wall time in ns since the epoch.
QByteArray influxLine(const Reading &reading, const LineTags &tags, qint64 timeNs);

// A tag key or value as the line protocol takes it: comma, equals sign and space escaped.
// A backslash is literal in the protocol except before one of those or at the end, where it is
// doubled so that it cannot escape the separator that follows. A line end or other control
// character cannot stand in a line and becomes a space.
QByteArray escapeTag(const QString &text);

// "site=A,room=B 2": keys and values without a comma, an equals sign, a backslash or a control
// character, none empty, each key once. `error` says which part is wrong.
std::optional<QList<QPair<QString, QString>>> parseTagList(const QString &text, QString *error);

// The readings' wall times (milliseconds) as the database's nanoseconds, kept apart within a
// series (one address): a reading in the same millisecond as the one before it is placed 1 ns
// after it, since the database keeps one point of a series at one time and would overwrite it.
class SeriesClock {
public:
    qint64 place(std::uint8_t address, qint64 wallMs);

private:
    qint64 m_last[256] = {};
};

} // namespace tilt::historian
