#pragma once

#include <QByteArray>
#include <QString>

namespace tilt {

// The log's encoding: GBK on every system, the code page of the Chinese-language systems the
// log is read on. A character that GBK cannot hold is written in its plain ASCII form where it
// has one (the digits of any script as 0-9, a decimal separator as ".", a date's slash or dash
// as "/" or "-"); direction and formatting marks, which carry nothing readable, are left out;
// anything else becomes "?". Text that GBK holds is encoded unchanged.
QByteArray toGbk(const QString &text);
QString fromGbk(const QByteArray &bytes);

// Follows the time on the line of a frame whose checksum failed, so that no reader takes it
// for a sound reading.
inline constexpr char16_t kDamagedMark[] = u"  校验错误";

// One record line, GBK, ended by CR LF:
//   <number left-aligned in six characters>X轴：<x>  Y轴：<y>  <date> <time>[  校验错误]
// A number longer than six characters is written whole: cutting it would repeat numbers
// from 1,000,000 on.
QByteArray recordLine(qint64 recordNo, const QString &xText, const QString &yText,
                      const QString &stampDate, const QString &stampTime, bool damaged = false);

} // namespace tilt
