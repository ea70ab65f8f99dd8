#pragma once

#include "historian/lineprotocol.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkRequest;

namespace tilt::historian {

// Where the readings go and how. The secret (a password or a token) lives only in
// `authorization`, the value of the Authorization header: never in the address, never shown.
struct InfluxConfig {
    enum class Api { V1, V2 };
    Api api = Api::V1;
    QUrl writeUrl;              // with precision=ns
    QByteArray authorization;   // "Basic ..." (1.x) or "Token ..." (2.x); empty: none
    bool gzip = false;
    LineTags tags;              // host and line are filled in by the recorder
    QString spoolDir;
    qint64 spoolMaxBytes = qint64(1) << 30;
    // https: the authorities whose signature the server's certificate must carry, instead of
    // the system's; empty: the system's.
    QList<QSslCertificate> caCertificates;

    // The address as it is shown: it never holds a secret.
    QString shownUrl() const { return writeUrl.toString(); }
    // A write request to the server, with the authorities it trusts.
    QNetworkRequest request() const;
};

// http(s)://host[:port]/write?db=NAME[&rp=POLICY] (1.x) or
// http(s)://host[:port]/api/v2/write?org=ORG&bucket=BUCKET (2.x); a path prefix before either
// (a proxy's) is kept. precision=ns is added; another precision, a user or password in the
// address (u=, p=, user@) are refused: credentials come from the environment or a file.
std::optional<InfluxConfig> parseInfluxUrl(const QString &text, QString *error);

// The credentials, from `authFile` when given, else from the environment:
//   1.x: TILT_INFLUX_USER and TILT_INFLUX_PASSWORD, or the file's first line (the user) and
//        second line (the password);
//   2.x: TILT_INFLUX_TOKEN, or the file's first line.
// `warnings` gets a line when the file can be read by other users than its owner.
QString applyInfluxCredentials(InfluxConfig &config, const QString &authFile, const QStringList &environment,
                               QStringList *warnings);

// The TLS of an https:// address: refused where Qt has no TLS backend (on Windows, the plugins/tls
// folder beside the program); `caFile` (--influx-cafile), when given, names PEM certificates of
// the authorities trusted instead of the system's, and is refused for http:// or when it holds
// no certificate.
QString applyInfluxTls(InfluxConfig &config, const QString &caFile);

// "1073741824", "500M", "1G", "64K": a size in bytes (K, M, G are powers of 1024).
std::optional<qint64> parseByteSize(const QString &text);

// True when a file holding a secret can be read by other users than its owner (its group or
// anyone). A platform's own answer.
bool readableByOthers(const QString &path);

} // namespace tilt::historian
