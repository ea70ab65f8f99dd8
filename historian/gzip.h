#pragma once

#include <QByteArray>

namespace tilt::historian {

// `data` in gzip framing (RFC 1952), as a "Content-Encoding: gzip" body: a gzip header around
// the deflate stream that qCompress makes, with the CRC-32 and the length of `data` after it.
QByteArray gzipCompress(const QByteArray &data, int level = 6);

// CRC-32 as gzip and zlib define it (polynomial 0xEDB88320, reflected).
quint32 crc32Of(const QByteArray &data);

} // namespace tilt::historian
