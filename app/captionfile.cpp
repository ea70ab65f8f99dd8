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

// The length of UTF-16 `bytes` in whole code units, without a high surrogate that lost its pair.
qsizetype utf16Boundary(const QByteArray &bytes, bool littleEndian)
{
    const qsizetype n = bytes.size() & ~qsizetype(1);
    if (n < 2)
        return n;
    const uchar high = uchar(bytes[littleEndian ? n - 1 : n - 2]);
    return high >= 0xD8 && high <= 0xDB ? n - 2 : n;
}

QString decodeText(const QByteArray &bytes, bool cut)
{
    // Notepad's "Unicode" is UTF-16 little-endian after its byte order mark, "Unicode big
    // endian" the same the other way round; neither is ever valid UTF-8 or likely GBK.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        const bool littleEndian = bytes.startsWith("\xFF\xFE");
        const QByteArray units = bytes.sliced(2);
        QStringDecoder utf16(littleEndian ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE,
                             QStringDecoder::Flag::Stateless);
        return utf16.decode(cut ? units.first(utf16Boundary(units, littleEndian)) : units);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(cut ? bytes.first(utf8Boundary(bytes)) : bytes);
    if (utf8.hasError())
        text = fromGbk(cut ? bytes.first(gbkBoundary(bytes)) : bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

} // namespace

QString captionFromBytes(const QByteArray &bytes, bool cut)
{
    const QString text = decodeText(bytes, cut);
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
