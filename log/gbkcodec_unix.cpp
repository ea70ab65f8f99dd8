#include "log/gbkcodec.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <optional>

namespace tilt {

bool encodeGbk(QStringView text, QByteArray &out)
{
    // Opening the converter costs more than encoding a record line, and every record line
    // passes here: one converter for each thread. Its error flag outlives resetState(), so a
    // converter that met a character GBK cannot hold is made anew, in place: the system's
    // converter reports its errors to the address it was made at, so it is never moved.
    thread_local std::optional<QStringEncoder> encoder;
    if (!encoder)
        encoder.emplace("GBK");
    if (!encoder->isValid()) {
        out = text.toLocal8Bit();
        return true;
    }
    out = encoder->encode(text);
    if (!encoder->hasError())
        return true;
    encoder.emplace("GBK");
    return false;
}

QString decodeGbk(const QByteArray &bytes)
{
    QStringDecoder decoder("GBK");
    if (!decoder.isValid())
        return QString::fromLocal8Bit(bytes);
    return decoder.decode(bytes);
}

} // namespace tilt
