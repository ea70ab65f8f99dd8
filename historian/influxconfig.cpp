/*
 * Turns the --influx options, the environment and optional files into a checked InfluxConfig.
 * parseInfluxUrl has to run first, since the credentials step chooses its header form by the API
 * found there and the TLS step looks at the scheme of the write address. Errors travel as text for
 * the user: the parser fills its error argument and returns nullopt, while the two apply functions
 * return an empty string on success. The request built at the end carries the address and
 * certificates but not the Authorization header.
 */
#include "historian/influxconfig.h"

#include <QDir>
#include <QFile>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrlQuery>

namespace tilt::historian {

namespace {

// The last matching entry wins. Testing for '=' right after the name keeps TILT_INFLUX_USER from
// matching TILT_INFLUX_USERNAME=x. Unset and set-to-nothing both give an empty string.
QString valueOf(const QStringList &environment, QLatin1String name)
{
    QString out;
    for (const QString &entry : environment)
        if (entry.size() > name.size() && entry.startsWith(name) && entry[name.size()] == u'=')
            out = entry.mid(name.size() + 1);
    return out;
}

// Also true for an entry with nothing after '=', which valueOf cannot tell from a missing one.
bool hasValue(const QStringList &environment, QLatin1String name)
{
    for (const QString &entry : environment)
        if (entry.size() > name.size() && entry.startsWith(name) && entry[name.size()] == u'=')
            return true;
    return false;
}

} // namespace

std::optional<InfluxConfig> parseInfluxUrl(const QString &text, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString bad = QStringLiteral("--influx: expected http://host:8086/write?db=NAME or "
                                       "http://host:8086/api/v2/write?org=ORG&bucket=BUCKET, got '%1'");
    // A fragment is not sent to a server, so a stray '#' in a database name would silently cut the
    // address short.
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty()
        || url.hasFragment()) {
        *error = bad.arg(text);
        return std::nullopt;
    }
    // The message leaves the address out because it holds the credentials at this point.
    if (!url.userInfo().isEmpty()) {
        *error = QStringLiteral("--influx: no user or password in the address; set TILT_INFLUX_USER and "
                                "TILT_INFLUX_PASSWORD (or TILT_INFLUX_TOKEN), or use --influx-auth-file");
        return std::nullopt;
    }
    InfluxConfig c;
    const QString path = url.path();
    // The longer ending goes first, as /api/v2/write also ends in /write and would be taken for
    // 1.x. Comparing just the end lets a prefix through: /influx/write is V1.
    if (path.endsWith(QLatin1String("/api/v2/write")))
        c.api = InfluxConfig::Api::V2;
    else if (path.endsWith(QLatin1String("/write")))
        c.api = InfluxConfig::Api::V1;
    else {
        *error = bad.arg(text);
        return std::nullopt;
    }
    QUrlQuery query(url);
    for (const char *secret : {"u", "p", "token"}) {
        if (query.hasQueryItem(QString::fromLatin1(secret))) {
            *error = QStringLiteral("--influx: no user, password or token in the address ('%1=' in it); set "
                                    "them in the environment or use --influx-auth-file")
                         .arg(QString::fromLatin1(secret));
            return std::nullopt;
        }
    }
    // V2 needs an organisation too, but it may come as org or orgID, so that is checked separately
    // below.
    const QStringList needed = c.api == InfluxConfig::Api::V1 ? QStringList{QStringLiteral("db")}
                                                              : QStringList{QStringLiteral("bucket")};
    for (const QString &key : needed) {
        if (query.queryItemValue(key).isEmpty()) {
            *error = QStringLiteral("--influx: the address names no %1 (…?%1=NAME)").arg(key);
            return std::nullopt;
        }
    }
    if (c.api == InfluxConfig::Api::V2 && query.queryItemValue(QStringLiteral("org")).isEmpty()
        && query.queryItemValue(QStringLiteral("orgID")).isEmpty()) {
        *error = QStringLiteral("--influx: the address names no org (…&org=NAME)");
        return std::nullopt;
    }
    const QString precision = query.queryItemValue(QStringLiteral("precision"));
    if (!precision.isEmpty() && precision != u"ns") {
        *error = QStringLiteral("--influx: the readings are written with precision=ns, not '%1'").arg(precision);
        return std::nullopt;
    }
    // An address that already says precision=ns is left as it is, so the item is not doubled.
    if (precision.isEmpty())
        query.addQueryItem(QStringLiteral("precision"), QStringLiteral("ns"));
    QUrl write = url;
    write.setQuery(query);
    c.writeUrl = write;
    return c;
}

// Returns an error text, or an empty string when done. Having no credentials at all is no error
// and leaves the authorization untouched. A given file replaces the environment entirely: a
// password missing from the file is not looked up there.
QString applyInfluxCredentials(InfluxConfig &c, const QString &authFile, const QStringList &environment,
                               QStringList *warnings)
{
    const bool v1 = c.api == InfluxConfig::Api::V1;
    QString user, secret;
    bool haveSecret = false;
    if (!authFile.isEmpty()) {
        QFile f(authFile);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("--influx-auth-file: cannot read '%1'").arg(authFile);
        // Just a warning; the file is still used.
        if (readableByOthers(authFile))
            warnings->append(QStringLiteral("--influx-auth-file: '%1' can be read by other users; chmod 600 it")
                                 .arg(authFile));
        // Anything past 8192 bytes is ignored. Even an empty file splits into one empty line, and
        // value() gives an empty array for a line that is not there.
        QList<QByteArray> lines = f.read(8192).split('\n');
        // A file with Windows line ends would otherwise carry '\r' into the password or token.
        for (QByteArray &l : lines)
            if (l.endsWith('\r'))
                l.chop(1);
        if (v1) {
            user = QString::fromUtf8(lines.value(0));
            secret = QString::fromUtf8(lines.value(1));
            haveSecret = lines.size() > 1;
            if (user.isEmpty())
                return QStringLiteral("--influx-auth-file: expected the user on the first line and the password on "
                                      "the second");
        } else {
            secret = QString::fromUtf8(lines.value(0));
            haveSecret = !secret.isEmpty();
            if (!haveSecret)
                return QStringLiteral("--influx-auth-file: expected the token on the first line");
        }
    } else if (v1) {
        user = valueOf(environment, QLatin1String("TILT_INFLUX_USER"));
        secret = valueOf(environment, QLatin1String("TILT_INFLUX_PASSWORD"));
        haveSecret = hasValue(environment, QLatin1String("TILT_INFLUX_PASSWORD"));
        // A password set to nothing counts as set here. The reverse, a user without a password, is
        // accepted and sends an empty one.
        if (haveSecret && user.isEmpty())
            return QStringLiteral("TILT_INFLUX_PASSWORD needs TILT_INFLUX_USER");
    } else {
        secret = valueOf(environment, QLatin1String("TILT_INFLUX_TOKEN"));
        haveSecret = !secret.isEmpty();
    }
    // User "ann" with password "pw" is encoded as ann:pw. The receiver splits at the first colon,
    // so a password may contain more of them.
    if (v1 && !user.isEmpty())
        c.authorization = "Basic " + (user + u':' + secret).toUtf8().toBase64();
    else if (!v1 && haveSecret)
        c.authorization = "Token " + secret.toUtf8();
    return {};
}

// "500M" leaves the digits "500" and a unit of 1048576, giving 524288000. The suffix may be in
// either case, and "0" is accepted. Empty text or a suffix alone gives nullopt.
std::optional<qint64> parseByteSize(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 unit = 1;
    QString digits = text;
    const QChar last = text.back().toUpper();
    if (last == u'K' || last == u'M' || last == u'G') {
        unit = last == u'K' ? 1024 : last == u'M' ? 1024 * 1024 : qint64(1024) * 1024 * 1024;
        digits.chop(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    // toLongLong by itself would let a sign or surrounding spaces through.
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    // Dividing the limit instead of multiplying n keeps the test from overflowing. The cap is 2^50
    // bytes, so with G the number may be at most 1048576.
    if (!ok || n > (qint64(1) << 50) / unit)
        return std::nullopt;
    return n * unit;
}

QNetworkRequest InfluxConfig::request() const
{
    QNetworkRequest r(writeUrl);
    // setCaCertificates replaces the list instead of adding to it, so it is skipped when no
    // certificates were given and Qt's default stays.
    if (!caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(caCertificates);
        r.setSslConfiguration(tls);
    }
    return r;
}

QString applyInfluxTls(InfluxConfig &config, const QString &caFile)
{
    const bool https = config.writeUrl.scheme() == u"https";
    if (!caFile.isEmpty() && !https)
        return QStringLiteral("--influx-cafile: only with an https:// address");
    if (!https)
        return {};
    // Asked before the file is parsed, so that a missing backend is reported as such and not as a
    // bad certificate file.
    if (!QSslSocket::supportsSsl())
        return QStringLiteral("--influx: https:// is not available: Qt finds no TLS backend here (its plugins/tls "
                              "folder, or the system's TLS library)");
    if (caFile.isEmpty())
        return {};
    QFile f(caFile);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("--influx-cafile: cannot read %1 (%2)").arg(QDir::toNativeSeparators(caFile), f.errorString());
    config.caCertificates = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    // fromData gives an empty list for text without PEM blocks. Accepting that would make
    // request() fall back to the system's authorities although the user named others.
    if (config.caCertificates.isEmpty())
        return QStringLiteral("--influx-cafile: %1 holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)")
            .arg(QDir::toNativeSeparators(caFile));
    return {};
}

} // namespace tilt::historian
