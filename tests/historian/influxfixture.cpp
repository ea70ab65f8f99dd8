/*
 * Runs an influxd process for tests, questions it over HTTP or HTTPS, and decodes gzip bodies and
 * time texts so that tests can compare them. Constructing the server picks the ports and writes
 * the configuration; start() must then succeed before a query can be answered. Database creation
 * and row reading both go through query(), which blocks in a local event loop and so needs a
 * running Qt application object. Certificates, when wanted, are made first and handed to the
 * constructor, where they switch both the server and the test's own requests to TLS.
 */
#include "tests/historian/influxfixture.h"

#include "tests/fixtures/loopback.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrlQuery>

#include <csignal>
#include <zlib.h>

namespace tilt::test {

namespace {

// Applies to each wait on its own, so start() may take up to twice this long, and so may stop().
constexpr int kStartMs = 20000;

// `ca`: a PEM file of the authorities trusted for an https:// address instead of the system's.
int httpGet(const QUrl &url, QByteArray *body, bool post = false, const QString &ca = {})
{
    QNetworkAccessManager net;
    QNetworkRequest request(url);
    if (!ca.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(ca));
        request.setSslConfiguration(tls);
    }
    // Lets a request to a paused server finish with an error; without it the event loop below
    // would wait for as long as the server hangs.
    request.setTransferTimeout(10000);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = post ? net.post(request, QByteArray()) : net.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Stays 0 when no HTTP status arrived, as after a refused connection or a failed TLS
    // handshake, so it matches none of the codes the callers compare with.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body)
        *body = reply->readAll();
    reply->deleteLater();
    return status;
}

} // namespace

// Makes two self-signed authorities, then a server key with its signing request, and signs that
// request with the first authority. `error` is written without a test, so it must not be null.
TestCertificates makeTestCertificates(const QString &dir, QString *error)
{
    const auto run = [&](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        // One condition covers an openssl that cannot be started, runs over 30 seconds, crashes or
        // exits with an error.
        if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return true;
        *error = QStringLiteral("openssl %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()));
        return false;
    };
    // RSA, which every TLS stack verifies.
    const QStringList authority{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    // Clients match the host they connect to against subjectAltName, so both the loopback address
    // and localhost are listed there.
    QFile ext(dir + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0) {
        *error = QStringLiteral("cannot write %1").arg(ext.fileName());
        return {};
    }
    ext.close();
    // The order matters: the last command reads ca.pem, ca.key and server.csr, which earlier ones
    // write. The chain stops at the first failure, so `error` keeps that command's output. The
    // names are relative and resolve against `dir`, the working directory of each run.
    if (!run(authority + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=tilt test authority"})
        || !run(authority + QStringList{"-keyout", "other.key", "-out", "other.pem", "-subj", "/CN=tilt other authority"})
        || !run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"})
        || !run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
                 "-extfile", "server.ext", "-out", "server.pem"}))
        return {};
    return {dir + QStringLiteral("/ca.pem"), dir + QStringLiteral("/server.pem"), dir + QStringLiteral("/server.key"),
            dir + QStringLiteral("/other.pem")};
}

Influxd::Influxd(const TestCertificates &tls) : m_tls(tls)
{
    m_httpPort = loopback::freePort();
    m_rpcPort = loopback::freePort();
    // The server binds both ports at once, so a second draw equal to the first is repeated.
    while (m_rpcPort == m_httpPort)
        m_rpcPort = loopback::freePort();
    const QString d = m_dir.path();
    // The single arg() calls fill %1 and %2, the lowest numbers left each time; the last call
    // fills every %3 with the folder and %4 with the TLS settings, or with nothing for plain HTTP.
    const QString config = QStringLiteral(
                               "reporting-disabled = true\n"
                               "bind-address = \"127.0.0.1:%1\"\n"
                               "[meta]\n  dir = \"%3/meta\"\n  logging-enabled = false\n"
                               "[data]\n  dir = \"%3/data\"\n  wal-dir = \"%3/wal\"\n  query-log-enabled = false\n"
                               "[monitor]\n  store-enabled = false\n"
                               "[subscriber]\n  enabled = false\n"
                               "[retention]\n  enabled = false\n"
                               "[shard-precreation]\n  enabled = false\n"
                               "[continuous_queries]\n  enabled = false\n"
                               "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:%2\"\n  log-enabled = false\n"
                               "  pprof-enabled = false\n%4"
                               "[ifql]\n  enabled = false\n  bind-address = \"127.0.0.1:0\"\n"
                               "[[graphite]]\n  enabled = false\n  bind-address = \"127.0.0.1:0\"\n"
                               "[[collectd]]\n  enabled = false\n  bind-address = \"127.0.0.1:0\"\n"
                               "[[opentsdb]]\n  enabled = false\n  bind-address = \"127.0.0.1:0\"\n"
                               "[[udp]]\n  enabled = false\n  bind-address = \"127.0.0.1:0\"\n")
                               .arg(m_rpcPort)
                               .arg(m_httpPort)
                               .arg(d,
                                    m_tls.certificate.isEmpty()
                                        ? QString()
                                        : QStringLiteral("  https-enabled = true\n  https-certificate = \"%1\"\n"
                                                         "  https-private-key = \"%2\"\n")
                                              .arg(m_tls.certificate, m_tls.key));
    QFile f(d + QStringLiteral("/influxdb.conf"));
    if (f.open(QIODevice::WriteOnly))
        f.write(config.toUtf8());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Append keeps the output of earlier runs when the server is started again.
    m_process.setStandardOutputFile(d + QStringLiteral("/influxd.log"), QIODevice::Append);
}

Influxd::~Influxd()
{
    // Runs before the members are destroyed, so the server is asked to exit while its temporary
    // folder still exists.
    stop();
}

bool Influxd::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("influxd")).isEmpty();
}

QString Influxd::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls.certificate.isEmpty() ? u"http" : u"https").arg(m_httpPort);
}

QString Influxd::writeUrl(const QString &db) const
{
    // The name is inserted as it stands, so it must be one that needs no percent-encoding.
    return baseUrl() + QStringLiteral("/write?db=") + db;
}

QString Influxd::log() const
{
    QFile f(m_dir.path() + QStringLiteral("/influxd.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool Influxd::start()
{
    // A process that is already up counts as started without a new /ping, even while it is paused.
    if (m_process.state() != QProcess::NotRunning)
        return true;
    m_process.start(QStringLiteral("influxd"),
                    {QStringLiteral("run"), QStringLiteral("-config"), m_dir.path() + QStringLiteral("/influxdb.conf")});
    if (!m_process.waitForStarted(kStartMs))
        return false;
    const QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        if (m_process.state() == QProcess::NotRunning)
            return false;
        // The plain connection test comes first, so an HTTP request is made only once something
        // listens on the port.
        if (loopback::acceptsConnections(m_httpPort) && httpGet(QUrl(baseUrl() + QStringLiteral("/ping")), nullptr, false, m_tls.ca) == 204)
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool Influxd::pause()
{
    // The state is tested first because processId() is 0 without a process, and kill() with 0
    // would signal the test's own process group.
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0;
}

bool Influxd::resume()
{
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGCONT) == 0;
}

bool Influxd::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    // A process held by SIGSTOP does not act on SIGTERM until it continues. Without this, a paused
    // server would use up the whole wait and then be killed.
    resume();
    m_process.terminate();
    if (m_process.waitForFinished(kStartMs))
        return true;
    m_process.kill();
    return m_process.waitForFinished(kStartMs);
}

int Influxd::query(const QString &statement, const QString &db, QByteArray *body) const
{
    // Encoded whole: QUrlQuery would leave a '+' as it is, which the server reads as a space.
    QUrl url(baseUrl() + QStringLiteral("/query"));
    QByteArray query = "q=" + statement.toUtf8().toPercentEncoding();
    if (!db.isEmpty())
        query += "&db=" + db.toUtf8().toPercentEncoding();
    // StrictMode takes the text as already encoded: a '+' in the statement was turned into %2B
    // above and stays so.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    // Sent as a POST, which InfluxDB requires for statements that change something, such as CREATE
    // DATABASE; the parameters stay in the address and the body is empty.
    return httpGet(url, body, true, m_tls.ca);
}

bool Influxd::createDatabase(const QString &db) const
{
    return query(QStringLiteral("CREATE DATABASE \"%1\"").arg(db)) == 200;
}

QJsonArray Influxd::rows(const QString &db, const QString &select, QStringList *columns) const
{
    QByteArray body;
    if (query(select, db, &body) != 200)
        return {};
    // Reads only the first series of the first result, so a select that groups by tag loses the
    // other series. Missing parts turn into empty objects, so a select that matches nothing gives
    // an empty array, just as a failed query does.
    const QJsonObject result = QJsonDocument::fromJson(body).object().value("results").toArray().at(0).toObject();
    const QJsonObject series = result.value("series").toArray().at(0).toObject();
    if (columns) {
        columns->clear();
        for (const QJsonValue &c : series.value("columns").toArray())
            columns->append(c.toString());
    }
    return series.value("values").toArray();
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // The first header of that name wins; an absent one and one with an empty value look the same
    // to the caller.
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

QByteArray gunzip(const QByteArray &data)
{
    z_stream s{};
    // Adding 16 makes zlib accept only the gzip format, not its own zlib header.
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK)
        return {};
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    QByteArray out;
    char buffer[65536];
    int rc = Z_OK;
    // Truncated input ends the loop too: once inflate can make no progress it returns Z_BUF_ERROR
    // instead of Z_OK.
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef *>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - s.avail_out));
    }
    // Bytes left over after the member's end also make the result empty, so two members joined
    // together are refused.
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole ? out : QByteArray();
}

qint64 rfc3339Ns(const QString &text)
{
    // "2026-12-24T19:51:50.069123456Z", the fraction's trailing zeros left out by the server.
    static const QRegularExpression re(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)(?:\\.(\\d{1,9}))?Z$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return -1;
    QDateTime t = QDateTime::fromString(m.captured(1), Qt::ISODate);
    // The text was parsed without its Z and so as local time; this keeps the clock reading and
    // declares it UTC, where a conversion would shift it.
    t.setTimeZone(QTimeZone::utc());
    // Padding on the right turns the digits into nanoseconds: ".5" becomes 500000000, ".069123456"
    // gives 69123456, and no fraction gives 0.
    const QString fraction = m.captured(2).leftJustified(9, u'0');
    return t.toSecsSinceEpoch() * 1'000'000'000 + fraction.toLongLong();
}

} // namespace tilt::test
