#include "replay/localedates.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

namespace tilt {

namespace {

// The common short forms beyond the system's, by a locale that writes each:
// 2026/12/24, 12/24/26, 24/12/2026, 24.12.26, 24 Dec 2026, 24.12.2026, 24/12/26, 2026-12-24,
// 24-12-2026, 26. 12. 24., 2026. 12. 24., 24.12.2026 without leading zeros.
constexpr const char *kCommonLocales[] = {
    "zh_CN", "en_US", "en_GB", "de_DE", "C", "ru_RU", "es_ES", "it_IT", "sv_SE", "nl_NL",
    "ko_KR", "hu_HU", "fi_FI", "pl_PL", "ja_JP",
};

QString shortFormat(const QLocale &locale)
{
    // Direction marks (around an Arabic date) never reach the log.
    QString format = locale.dateFormat(QLocale::ShortFormat);
    format.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return format;
}

// The same form with '-' where the archive's name put it for characters a name cannot hold.
QString asInName(QString text)
{
    for (QChar &c : text)
        if (QStringLiteral("/\\:*?\"<>|").contains(c))
            c = u'-';
    return text;
}

} // namespace

QStringList dateLocaleNames()
{
    QStringList names;
    QStringList formats;
    auto add = [&](const QLocale &locale) {
        const QString format = shortFormat(locale);
        if (formats.contains(format))
            return;
        formats << format;
        names << locale.name();
    };
    add(QLocale::system());
    for (const char *name : kCommonLocales)
        add(QLocale(QString::fromLatin1(name)));
    return names;
}

QDate readShortDate(const QString &text, const QString &localeName)
{
    const QLocale locale(localeName);
    const QString format = shortFormat(locale);
    QDate date = locale.toDate(text.trimmed(), format);
    if (!date.isValid())
        return date;
    // A two-digit year reads as 19yy; the log's are of this century or the next decades.
    if (!format.contains(QLatin1String("yyyy")) && date.year() < 1970)
        date = date.addYears(100);
    // The time axis counts nanoseconds in 64 bits: a year the sensor's logs cannot carry is no date.
    if (date.year() < 1900 || date.year() > 2200)
        return {};
    return date;
}

DateReading readDates(const QStringList &texts, const QString &forced, const QString &nameDate, const QDate &fileDate)
{
    DateReading out;
    struct Reading {
        QString locale;
        std::vector<QDate> dates;
    };
    // Each locale reads what it can: a date it cannot read, or one before the last it read
    // (dates never go back in a log), stays unread. The readings that read the most are kept,
    // so that one damaged date neither refuses a file nor chooses its locale.
    std::vector<Reading> readings;
    std::size_t best = 1;
    const QStringList locales = forced.isEmpty() ? dateLocaleNames() : QStringList{forced};
    for (const QString &locale : locales) {
        Reading r{locale, {}};
        std::size_t read = 0;
        QDate last;
        for (const QString &text : texts) {
            QDate d = readShortDate(text, locale);
            if (d.isValid() && last.isValid() && d < last)
                d = QDate();
            if (d.isValid()) {
                last = d;
                ++read;
            }
            r.dates.push_back(d);
        }
        if (read < best)
            continue;
        if (read > best)
            readings.clear();
        best = read;
        readings.push_back(std::move(r));
    }
    if (readings.empty()) {
        out.why = forced.isEmpty() ? QStringLiteral("日期“%1”不是任何常见的短日期格式").arg(texts.value(0))
                                   : QStringLiteral("日期“%1”不能按 %2 读").arg(texts.value(0), forced);
        return out;
    }
    // Readings that give the same dates are one.
    std::vector<Reading> distinct;
    for (Reading &r : readings)
        if (std::none_of(distinct.begin(), distinct.end(), [&](const Reading &d) { return d.dates == r.dates; }))
            distinct.push_back(std::move(r));
    std::size_t chosen = 0;
    if (distinct.size() > 1 && !nameDate.isEmpty() && fileDate.isValid()) {
        // The name's date, read as the file's own dates are, near the day the file was written.
        std::vector<std::size_t> near;
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            const Reading &r = distinct[i];
            for (std::size_t k = 0; k < std::size_t(texts.size()); ++k) {
                if (asInName(texts[k]) != nameDate || !r.dates[k].isValid())
                    continue;
                if (std::abs(r.dates[k].daysTo(fileDate)) <= 2)
                    near.push_back(i);
                break;
            }
        }
        if (near.size() == 1)
            chosen = near.front();
    }
    out.localeName = distinct[chosen].locale;
    out.dates = distinct[chosen].dates;
    for (std::size_t i = 0; i < distinct.size(); ++i)
        if (i != chosen)
            out.otherReadings << distinct[i].locale;
    return out;
}

QString archiveNameDate(const QString &fileName)
{
    static const QRegularExpression pattern(
        QStringLiteral("^倾角数据记录 (?:未结束 )?(.+) \\d\\d\\.\\d\\d(?: \\(\\d+\\))?(?: 地址\\d+)?(?: \\(\\d+\\))?\\.txt$"));
    const QRegularExpressionMatch m = pattern.match(fileName);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace tilt
