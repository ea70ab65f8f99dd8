#include "log/recordformat.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace tilt {

QByteArray toGbk(const QString &text)
{
    QStringEncoder encoder("GBK");
    if (!encoder.isValid())
        return text.toLocal8Bit();
    return encoder.encode(text);
}

QString fromGbk(const QByteArray &bytes)
{
    QStringDecoder decoder("GBK");
    if (!decoder.isValid())
        return QString::fromLocal8Bit(bytes);
    return decoder.decode(bytes);
}

QByteArray recordLine(qint64 recordNo, const QString &xText, const QString &yText,
                      const QString &stampDate, const QString &stampTime)
{
    const QString number = QString::number(recordNo).left(6).leftJustified(6, u' ');
    const QString line = number + QStringLiteral("X轴：") + xText + QStringLiteral("  Y轴：") + yText
        + QStringLiteral("  ") + stampDate + QLatin1Char(' ') + stampTime + QStringLiteral("\r\n");
    return toGbk(line);
}

} // namespace tilt
