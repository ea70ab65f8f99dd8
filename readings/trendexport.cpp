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
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace tilt
