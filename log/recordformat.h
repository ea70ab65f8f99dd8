#pragma once

#include <QByteArray>
#include <QString>

namespace tilt {

// The log's text encoding on every system: GBK, which the tools on the sensor's
// Chinese-language systems read.
QByteArray toGbk(const QString &text);
QString fromGbk(const QByteArray &bytes);

// One record line, GBK, ended by CR LF:
//   <number left-aligned in exactly six characters>X轴：<x>  Y轴：<y>  <date> <time>
// A number longer than six characters keeps its first six.
QByteArray recordLine(qint64 recordNo, const QString &xText, const QString &yText,
                      const QString &stampDate, const QString &stampTime);

} // namespace tilt
