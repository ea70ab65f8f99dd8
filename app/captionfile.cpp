#include "app/captionfile.h"

#include "log/recordformat.h"

#include <QFile>
#include <QStringDecoder>

namespace tilt {

namespace {

// The length of `bytes` without a UTF-8 sequence that the end cuts short.
qsizetype utf8Boundary(const QByteArray &bytes)
{
    const qsizetype n = bytes.size();
    // The last lead byte, at most three continuation bytes (10xxxxxx) from the end.
    qsizetype lead = n - 1;
    while (lead >= 0 && lead > n - 4 && (uchar(bytes[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return n;
    const uchar b = uchar(bytes[lead]);
    const qsizetype length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return lead + length > n ? lead : n;
}

// The length of `bytes` without a GBK lead byte (0x81..0xFE) that lost its second byte.
qsizetype gbkBoundary(const QByteArray &bytes)
{
    qsizetype i = 0;
    while (i < bytes.size()) {
        const uchar b = uchar(bytes[i]);
        const qsizetype length = b >= 0x81 && b <= 0xFE ? 2 : 1;
        if (i + length > bytes.size())
            return i;
        i += length;
    }
    return i;
}

} // namespace

QString captionFromBytes(const QByteArray &bytes, bool cut)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(cut ? bytes.first(utf8Boundary(bytes)) : bytes);
    if (utf8.hasError())
        text = fromGbk(cut ? bytes.first(gbkBoundary(bytes)) : bytes);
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
    // One byte more than is used tells whether the file goes on.
    QByteArray bytes = f.read(kMaxCaptionFileBytes + 1);
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    const bool cut = bytes.size() > kMaxCaptionFileBytes;
    if (cut)
        bytes.truncate(kMaxCaptionFileBytes);
    return captionFromBytes(bytes, cut);
}

} // namespace tilt
