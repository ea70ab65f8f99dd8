#include "app/captionfile.h"

#include "log/recordformat.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringDecoder>

namespace tilt {

QString captionFilePath()
{
    return QStandardPaths::locate(QStandardPaths::AppConfigLocation, QStringLiteral("compass.txt"));
}

QString captionFromBytes(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = fromGbk(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QString caption;
    caption.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            continue;
        caption += c;
    }
    return caption;
}

std::optional<QString> readCaptionFile(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.read(kMaxCaptionFileBytes);
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return captionFromBytes(bytes);
}

} // namespace tilt
