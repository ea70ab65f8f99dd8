#include "historian/influxwriter.h"

#include "historian/gzip.h"
#include "historian/spool.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <set>

namespace tilt::historian {

namespace {

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 30000;
// A database that refuses every line (a wrong name, user or token) is asked again this often.
constexpr int kRefusedRetryMs = 60000;
// How often a request under way looks whether the end's wait is over.
constexpr int kEndLookMs = 50;
// How long a request may go without an answer.
std::atomic<int> g_requestTimeoutMs{10000};

// The server's own words: the "error" of 1.x, the "message" of 2.x, or what else it said.
QString serverWords(QNetworkReply *reply, const QByteArray &body)
{
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    for (const char *key : {"error", "message"})
        if (const QString s = o.value(QLatin1String(key)).toString(); !s.isEmpty())
            return s;
    if (const QByteArray h = reply->rawHeader("X-Influxdb-Error"); !h.isEmpty())
        return QString::fromUtf8(h);
    if (const QString s = QString::fromUtf8(body.left(200)).simplified(); !s.isEmpty())
        return s;
    return reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
}

// What the network said when no answer came: a server that hung is said as such, not as
// the abort that ended the wait.
QString networkFailure(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        return QStringLiteral("no answer in %1 s").arg(double(g_requestTimeoutMs.load()) / 1000.0);
    return reply->errorString();
}

} // namespace

// The writer's part on the engine: a batch of lines as one request, what the answer means, and
// the spool as the rescue file it sends back first.
//
// The request runs on the engine's thread, in an event loop of its own for as long as the
// request takes: Qt's network access answers through the thread's events, and everything it
// made there is deleted on that thread as it ends (threadEnds()). A blocking client on a bare
// socket would need none of that, but would be a second HTTP/1.1 and TLS client to keep beside
// Qt's (keep-alive, chunked answers, proxies, certificates).
class InfluxWriter::Server : public OutputEngine<QByteArray>::Destination {
public:
    using NoteFn = std::function<void(const QString &)>;
    Server(const InfluxConfig &config, qsizetype segmentLines, NoteFn note)
        : m_config(config), m_segmentLines(segmentLines), m_note(std::move(note))
    {
    }

    // The owner's thread, before the engine's starts and after it has ended.
    bool openSpool(QString *error)
    {
        if (!m_spool.open(m_config.spoolDir, m_config.spoolMaxBytes, error))
            return false;
        m_earlier = m_spool.lines();
        publish();
        return true;
    }
    void closeSpool()
    {
        m_head.clear();
        m_spool.close();
    }
    QString spoolDir() const { return QDir::toNativeSeparators(m_spool.dir()); }

    QString where() const override { return m_config.shownUrl(); }
    bool rescueWaiting() const override { return m_spoolLines.load() > 0; }
    QString spillPath() const override { return m_spilledInAll.load() > 0 ? m_config.spoolDir : QString(); }

    WriteResult write(std::deque<QByteArray> &held, const std::atomic<bool> &ended) override
    {
        WriteResult r;
        // The spool first: every line in it is older than those held.
        while (m_head.isEmpty() && !m_spool.isEmpty()) {
            const qint64 lines = m_spool.headLines();
            QString error;
            std::optional<QByteArrayList> head = m_spool.head(&error);
            if (head) {
                m_head = std::move(*head);
                continue;
            }
            r.lost += ofThisRun(lines, m_earlierLost);
            m_note(error);
        }
        publish();
        const bool fromSpool = !m_head.isEmpty();
        const qsizetype n = std::min(fromSpool ? m_head.size() : qsizetype(held.size()), m_maxLines);
        if (n == 0)
            return r;
        QByteArray body;
        qsizetype size = 0;
        for (qsizetype i = 0; i < n; ++i)
            size += (fromSpool ? m_head[i] : held[std::size_t(i)]).size() + 1;
        body.reserve(size);
        for (qsizetype i = 0; i < n; ++i) {
            body += fromSpool ? m_head[i] : held[std::size_t(i)];
            body += '\n';
        }

        const Answer a = post(body, ended);
        if (a.ended) {
            // The end's wait is over: the lines stay held, for the spool, and what became of
            // the request is not known.
            r.failed = true;
            r.reason = QStringLiteral("no answer by the end of the run");
            return r;
        }
        // The first `n` lines are done with: sent, or rejected for good.
        const auto doneWith = [&](qint64 &earlierCount) {
            if (!fromSpool) {
                held.erase(held.begin(), held.begin() + n);
                return qsizetype(n);
            }
            m_head.erase(m_head.begin(), m_head.begin() + n);
            if (m_head.isEmpty())
                m_spool.popHead();
            const qsizetype mine = qsizetype(ofThisRun(n, earlierCount));
            publish();
            r.fromRescue += mine;
            return mine;
        };
        if (a.status >= 200 && a.status < 300) {
            r.written = doneWith(m_earlierWritten);
            m_failure = Failure::None;
            return r;
        }
        if (a.status == 413 && m_maxLines > 1) {
            // Too large for the server: smaller requests from now on.
            m_maxLines = std::max<qsizetype>(1, n / 2);
            return r;
        }
        const bool refused = a.status == 401 || a.status == 403 || a.status == 404 || (a.status >= 300 && a.status < 400);
        const bool transient = a.status == 0 || a.status >= 500 || a.status == 408 || a.status == 429;
        if (!refused && !transient) {
            // The server will not take these lines, now or later.
            if (m_rejectedStatus.insert(a.status).second)
                m_note(QStringLiteral("%1 rejects %2 readings: %3; such readings are not sent again").arg(where()).arg(n).arg(a.words));
            r.refused = doneWith(m_earlierLost);
            return r;
        }
        r.failed = true;
        const Failure failure = refused ? Failure::Refused : Failure::NoAnswer;
        m_sayAgain = m_sayAgain || (m_failure != Failure::None && m_failure != failure);
        m_failure = failure;
        if (refused) {
            r.reason = a.words + QStringLiteral("; asked again every minute");
            r.retryMs = kRefusedRetryMs;
        } else {
            r.reason = a.words;
        }
        return r;
    }

    qsizetype spill(std::deque<QByteArray> &held, qsizetype count) override
    {
        qsizetype went = 0;
        while (count > 0 && !held.empty()) {
            const qsizetype n = std::min({count, m_segmentLines, qsizetype(held.size())});
            QByteArrayList lines;
            lines.reserve(n);
            for (qsizetype i = 0; i < n; ++i) {
                lines.append(std::move(held.front()));
                held.pop_front();
            }
            count -= n;
            QString error;
            const Spool::Result r = m_spool.append(lines, &error);
            if (r == Spool::Result::Written) {
                // The spool's lines first: a reader that sees the new sum sees them too.
                m_spoolLines = m_spool.lines();
                went += n;
                m_spilledInAll += n;
                continue;
            }
            // Taken off and not kept: the engine counts them as dropped.
            if (r == Spool::Result::Full && !m_fullNoted)
                m_note(QStringLiteral("the spool %1 is full (%2 MB): readings past it are dropped and counted")
                           .arg(spoolDir())
                           .arg(double(m_spool.maxBytes()) / (1024.0 * 1024.0), 0, 'f', 0));
            else if (r == Spool::Result::Failed && !m_spoolFailNoted)
                m_note(error + QStringLiteral("; readings that cannot be held are dropped and counted"));
            m_fullNoted = m_fullNoted || r == Spool::Result::Full;
            m_spoolFailNoted = m_spoolFailNoted || r == Spool::Result::Failed;
        }
        publish();
        return went;
    }

    void threadEnds() override
    {
        m_net.reset();
        // What the network access left to be deleted later goes now, on its thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A failure of another kind than the one said (a refusal after no answer, say) is said
    // again; taken off here.
    bool takeSayAgain() { return m_sayAgain.exchange(false); }

    qint64 spoolLines() const { return m_spoolLines.load(); }
    qint64 spilledInAll() const { return m_spilledInAll.load(); }
    qint64 earlierWaiting() const { return m_earlierWaiting.load(); }
    qint64 earlierWritten() const { return m_earlierWrittenShown.load(); }
    qint64 earlierLost() const { return m_earlierLostShown.load(); }

private:
    struct Answer {
        int status = 0;  // the HTTP status; 0: no answer
        QString words;   // the status and the server's words, or what the network said
        bool ended = false;
    };

    // One request with `body`; it ends early when `ended` turns true.
    Answer post(QByteArray body, const std::atomic<bool> &ended)
    {
        if (!m_net)
            m_net = std::make_unique<QNetworkAccessManager>();
        QNetworkRequest request = m_config.request();
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain; charset=utf-8"));
        request.setRawHeader("Accept", "application/json");
        if (!m_config.authorization.isEmpty())
            request.setRawHeader("Authorization", m_config.authorization);
        if (m_config.gzip) {
            request.setRawHeader("Content-Encoding", "gzip");
            body = gzipCompress(body);
        }
        request.setTransferTimeout(g_requestTimeoutMs.load());
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // A redirect of a write is a wrong address, said as such, not followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

        QNetworkReply *reply = m_net->post(request, body);
        Answer a;
        {
            QEventLoop loop;
            QTimer look;
            look.setInterval(kEndLookMs);
            QObject::connect(&look, &QTimer::timeout, &loop, [&] {
                if (ended && !reply->isFinished()) {
                    a.ended = true;
                    reply->abort();
                }
            });
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            look.start();
            if (!reply->isFinished())
                loop.exec();
        }
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A request that timed out was aborted: there is no answer to read.
        const QByteArray answer = reply->isOpen() ? reply->read(16384) : QByteArray();
        a.words = a.status == 0 ? networkFailure(reply) : QStringLiteral("%1 %2").arg(a.status).arg(serverWords(reply, answer));
        delete reply;
        return a;
    }

    // Of `n` lines done with from the spool, those of this run: its oldest lines are an earlier
    // run's until they are all done with, counted in `earlierCount`.
    qint64 ofThisRun(qint64 n, qint64 &earlierCount)
    {
        const qint64 earlier = std::min(n, m_earlier);
        m_earlier -= earlier;
        earlierCount += earlier;
        return n - earlier;
    }

    void publish()
    {
        m_spoolLines = m_spool.lines();
        m_earlierWaiting = m_earlier;
        m_earlierWrittenShown = m_earlierWritten;
        m_earlierLostShown = m_earlierLost;
    }

    enum class Failure { None, NoAnswer, Refused };

    const InfluxConfig &m_config;
    const qsizetype m_segmentLines;
    NoteFn m_note;
    Spool m_spool;
    std::unique_ptr<QNetworkAccessManager> m_net; // the engine's thread
    QByteArrayList m_head; // the spool's oldest segment, being sent: still on disk
    qsizetype m_maxLines = InfluxWriter::kBatchLines;
    Failure m_failure = Failure::None;
    std::atomic<bool> m_sayAgain{false};
    std::set<int> m_rejectedStatus;
    bool m_fullNoted = false;
    bool m_spoolFailNoted = false;
    qint64 m_earlier = 0; // lines of earlier runs still in the spool
    qint64 m_earlierWritten = 0;
    qint64 m_earlierLost = 0;

    // For the owner's thread.
    std::atomic<qint64> m_spoolLines{0};
    std::atomic<qint64> m_spilledInAll{0};
    std::atomic<qint64> m_earlierWaiting{0};
    std::atomic<qint64> m_earlierWrittenShown{0};
    std::atomic<qint64> m_earlierLostShown{0};
};

InfluxWriter::InfluxWriter(InfluxConfig config) : m_config(std::move(config)) {}

InfluxWriter::~InfluxWriter()
{
    stop(0);
}

void InfluxWriter::setRequestTimeoutForTesting(int ms)
{
    g_requestTimeoutMs.store(ms);
}

bool InfluxWriter::start(QString *error)
{
    if (m_engine)
        return true;
    const qsizetype segment = std::min(kBatchLines, m_holdLimit);
    m_server = std::make_unique<Server>(m_config, segment, [this](const QString &text) { addNote(text); });
    if (!m_server->openSpool(error)) {
        m_server.reset();
        return false;
    }
    if (m_server->spoolLines() > 0)
        addNote(QStringLiteral("%1 readings of an earlier run in the spool %2 go first").arg(m_server->spoolLines()).arg(m_server->spoolDir()));
    OutputPolicy policy = OutputPolicy::of(QStringLiteral("database"), QStringLiteral("readings"), m_holdLimit, AtBound::SpillOldest);
    policy.firstRetryMs = kFirstRetryMs;
    policy.lastRetryMs = kLastRetryMs;
    policy.batchItems = kBatchLines;
    policy.gatherMs = kFlushMs;
    policy.spillItems = segment;
    // A server that failed gets none of the end's wait: what waits goes to the spool at once.
    policy.endTriesFailing = false;
    policy.threadName = QByteArrayLiteral("influx");
    m_engine = std::make_unique<OutputEngine<QByteArray>>(policy, *m_server);
    m_engine->setTurnHandler([this](bool) { onTurn(); });
    m_engine->start();
    return true;
}

void InfluxWriter::take(const Reading &reading)
{
    if (!m_engine)
        return;
    // One clock for the run: the lines are placed in the order they are taken.
    const std::lock_guard lock(m_clockMutex);
    m_engine->take(influxLine(reading, m_config.tags, m_clock.place(reading.address, reading.time.toMSecsSinceEpoch())));
}

void InfluxWriter::stop(int waitMs)
{
    if (!m_engine || m_engine->finished())
        return;
    const OutputEngine<QByteArray>::Finished f = m_engine->finish(waitMs, OutputEngine<QByteArray>::Rest::Spill);
    if (f.dropped > 0)
        addNote(m_engine->counts().problem);
    if (m_server->spoolLines() > 0)
        addNote(QStringLiteral("%1 readings wait in the spool %2 for the next run").arg(m_server->spoolLines()).arg(m_server->spoolDir()));
    m_server->closeSpool();
}

void InfluxWriter::onTurn()
{
    // The engine's line once a failure begins, and again when the server's answer changes its
    // meaning; the return once.
    const OutputCounts c = m_engine->counts();
    const bool sayAgain = m_server->takeSayAgain();
    if (c.failing && (!m_saidFailing || sayAgain)) {
        m_saidFailing = true;
        addNote(c.problem);
    } else if (!c.failing && m_saidFailing) {
        m_saidFailing = false;
        addNote(QStringLiteral("%1 takes the readings again").arg(m_config.shownUrl()));
    }
}

OutputCounts InfluxWriter::counts() const
{
    return m_engine ? m_engine->counts() : OutputCounts();
}

InfluxWriter::Figures InfluxWriter::figures() const
{
    Figures f;
    if (!m_engine)
        return f;
    const OutputCounts c = m_engine->counts();
    f.taken = c.taken;
    f.written = c.written;
    f.held = c.held + c.spilled;
    f.dropped = c.dropped - c.refused;
    f.rejected = c.refused;
    f.failing = c.failing;
    f.problem = c.failing ? c.problem : QString();
    f.finished = m_engine->finished();
    f.spilled = m_server->spilledInAll();
    f.spooled = m_server->spoolLines();
    f.earlierWaiting = m_server->earlierWaiting();
    f.earlierWritten = m_server->earlierWritten();
    f.earlierLost = m_server->earlierLost();
    return f;
}

QStringList InfluxWriter::takeNotes()
{
    const std::lock_guard lock(m_notesMutex);
    QStringList out;
    out.swap(m_notes);
    return out;
}

void InfluxWriter::addNote(const QString &text)
{
    const std::lock_guard lock(m_notesMutex);
    m_notes.append(text);
}

} // namespace tilt::historian
