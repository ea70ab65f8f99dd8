#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace tilt::test {

// An authority of a test's own and the certificate it signed for 127.0.0.1 and localhost (PEM
// files made with openssl in a folder of the test's), and another authority that signed nothing.
struct TestCertificates {
    QString ca, certificate, key;
    QString otherCa;
};
// Empty paths, and `error` said, when openssl failed.
TestCertificates makeTestCertificates(const QString &dir, QString *error);

// A database server of the test's own: Debian's influxd with a configuration of its own, its
// HTTP and RPC listeners on free loopback ports, its data in a temporary folder, and no call
// out to the internet (reporting disabled). It keeps its data across a stop and a start.
// With certificates, it speaks HTTPS only, and the test's own queries trust their authority.
class Influxd {
public:
    explicit Influxd(const TestCertificates &tls = {});
    ~Influxd();
    Influxd(const Influxd &) = delete;
    Influxd &operator=(const Influxd &) = delete;

    static bool available();

    // Starts it (again, on the same ports); false when it does not answer /ping in time.
    bool start();
    // SIGTERM and the exit.
    bool stop();
    // SIGSTOP: a server that hangs, its connections open and every request unanswered; resume()
    // lets it go on (SIGCONT).
    bool pause();
    bool resume();
    int port() const { return m_httpPort; }
    QString baseUrl() const;
    // The 1.x write address of `db`.
    QString writeUrl(const QString &db) const;
    QString log() const;

    // A statement through /query; the HTTP status, and the body in `body`.
    int query(const QString &statement, const QString &db = {}, QByteArray *body = nullptr) const;
    bool createDatabase(const QString &db) const;
    // The rows of `select` as [time, columns...] (the time as RFC 3339 text, exact to the ns),
    // in the order the server gives them.
    QJsonArray rows(const QString &db, const QString &select, QStringList *columns = nullptr) const;

private:
    QTemporaryDir m_dir;
    TestCertificates m_tls;
    QProcess m_process;
    int m_httpPort = 0;
    int m_rpcPort = 0;
};

// An HTTP request as an HTTP server of a test's own received it.
struct HttpRequest {
    QByteArray method;
    QByteArray target; // the path and the query
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray &name) const;
};

// The ns since the epoch of the server's RFC 3339 time text; -1 when it is not one.
qint64 rfc3339Ns(const QString &text);

// The body of a gzip member, or an empty array when it is not one.
QByteArray gunzip(const QByteArray &data);

} // namespace tilt::test
