#include "readings/trendexport.h"

#include "readings/csvwriter.h"

#include <QSaveFile>

namespace tilt {

QByteArray csvText(const std::vector<TrendSample> &samples)
{
    QByteArray out = csvHeader();
    out.reserve(out.size() + qsizetype(samples.size()) * 64);
    for (const TrendSample &s : samples)
        out += csvRow(toReading(s));
    return out;
}

bool writeFileWhole(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // A write that takes only part of the bytes (a disk that fills) sets no error of its own:
    // the next write for the rest is the one that fails, and says why.
    for (qsizetype at = 0; at < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + at, bytes.size() - at);
        if (n <= 0) {
            if (error)
                *error = file.errorString();
            file.cancelWriting();
            return false;
        }
        at += qsizetype(n);
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace tilt
