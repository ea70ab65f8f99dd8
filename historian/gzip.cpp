#include "historian/gzip.h"

#include <array>

namespace tilt::historian {

namespace {

constexpr std::array<quint32, 256> crcTable()
{
    std::array<quint32, 256> t{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr auto kCrcTable = crcTable();

void appendLe32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

} // namespace

quint32 crc32Of(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (const char ch : data)
        c = kCrcTable[(c ^ quint8(ch)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

QByteArray gzipCompress(const QByteArray &data, int level)
{
    // qCompress: a 4-byte big-endian length, then a zlib stream: a 2-byte header (never with a
    // preset dictionary), the raw deflate data, and a 4-byte Adler-32. Gzip wants the raw
    // deflate data between its own header and trailer.
    const QByteArray z = qCompress(data, level);
    constexpr qsizetype kLengthPrefix = 4, kZlibHeader = 2, kAdler = 4;
    const QByteArray deflated = z.mid(kLengthPrefix + kZlibHeader, z.size() - kLengthPrefix - kZlibHeader - kAdler);
    // ID1 ID2, CM = deflate, no flags, no time, XFL 0, OS unknown.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out.reserve(10 + deflated.size() + 8);
    out += deflated;
    appendLe32(out, crc32Of(data));
    appendLe32(out, quint32(data.size() & 0xffffffffu));
    return out;
}

} // namespace tilt::historian
