#include "historian/influxwriter.h"

#include "historian/gzip.h"
#include "historian/spool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <set>

namespace tilt::historian {

namespace {

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 30000;
// A database that refuses every line (a wrong name, user or token) is asked again this often.
constexpr int kRefusedRetryMs = 60000;
// How long a request may go without an answer.
std::atomic<int> g_requestTimeoutMs{10000};
// Lines spilled to the spool at a time: one segment file, sent later as one request.
constexpr qsizetype kSegmentLines = InfluxWriter::kBatchLines;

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

class InfluxWorker : public QObject {
public:
    InfluxWorker(InfluxWriter &owner, Spool &spool) : m_owner(owner), m_config(owner.m_config), m_spool(spool) {}

    void begin()
    {
        m_net = new QNetworkAccessManager(this);
        m_flush = new QTimer(this);
        m_flush->setInterval(InfluxWriter::kFlushMs);
        connect(m_flush, &QTimer::timeout, this, [this] {
            m_flushDue = true;
            onIncoming();
            pump();
        });
        m_flush->start();
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        connect(m_retry, &QTimer::timeout, this, [this] { pump(); });
        m_earlier = m_spool.lines();
        if (!m_spool.isEmpty())
            m_owner.addNote(QStringLiteral("%1 readings of an earlier run in the spool %2 go first")
                                .arg(m_spool.lines())
                                .arg(QDir::toNativeSeparators(m_spool.dir())));
        publish();
        pump();
    }

    void onIncoming()
    {
        std::vector<Reading> readings;
        {
            std::lock_guard lock(m_owner.m_mutex);
            readings.swap(m_owner.m_incoming);
        }
        for (const Reading &r : readings)
            m_memory.push_back(influxLine(r, m_config.tags, m_clock.place(r.address, r.time.toMSecsSinceEpoch())));
        spillIfNeeded();
        publish();
        if (qsizetype(m_memory.size()) >= InfluxWriter::kBatchLines)
            pump();
    }

    void beginStop(int waitMs)
    {
        m_stopping = true;
        onIncoming();
        m_flush->stop();
        // A server that is away now gets no more time: what waits goes to the spool at once.
        if (m_failing || allSent()) {
            finishStop();
            return;
        }
        auto *deadline = new QTimer(this);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this] { finishStop(); });
        deadline->start(waitMs);
        pump();
    }

private:
    bool allSent() const { return m_head.isEmpty() && m_memory.empty() && m_spool.isEmpty(); }

    void pump()
    {
        if (m_done || m_reply || m_retry->isActive())
            return;
        if (m_head.isEmpty()) {
            while (!m_spool.isEmpty() && m_head.isEmpty()) {
                const qint64 lines = m_spool.headLines();
                QString error;
                std::optional<QByteArrayList> head = m_spool.head(&error);
                if (!head) {
                    m_dropped += ofThisRun(lines, true);
                    m_owner.addNote(error);
                    continue;
                }
                m_head = std::move(*head);
                m_headFromSpool = true;
            }
            if (m_head.isEmpty() && !m_memory.empty()) {
                if (!m_flushDue && !m_stopping && qsizetype(m_memory.size()) < InfluxWriter::kBatchLines)
                    return;
                const qsizetype n = std::min(qsizetype(m_memory.size()), InfluxWriter::kBatchLines);
                m_head.reserve(n);
                for (qsizetype i = 0; i < n; ++i) {
                    m_head.append(std::move(m_memory.front()));
                    m_memory.pop_front();
                }
                m_headFromSpool = false;
                m_flushDue = false;
            }
            if (m_head.isEmpty()) {
                if (m_stopping)
                    finishStop();
                return;
            }
        }
        send();
    }

    void send()
    {
        m_sending = std::min(m_head.size(), m_maxLines);
        QByteArray body;
        qsizetype size = 0;
        for (qsizetype i = 0; i < m_sending; ++i)
            size += m_head[i].size() + 1;
        body.reserve(size);
        for (qsizetype i = 0; i < m_sending; ++i) {
            body += m_head[i];
            body += '\n';
        }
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
        m_reply = m_net->post(request, body);
        connect(m_reply, &QNetworkReply::finished, this, [this] { onFinished(); });
    }

    void onFinished()
    {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A request that timed out was aborted: there is no answer to read.
        const QByteArray body = reply->isOpen() ? reply->read(16384) : QByteArray();
        const qsizetype n = m_sending;
        const QString where = m_config.shownUrl();

        if (status >= 200 && status < 300) {
            m_written += ofThisRun(n, m_headFromSpool, &m_earlierWritten);
            sent(n);
            if (m_failing)
                m_owner.addNote(QStringLiteral("%1 takes the readings again").arg(where));
            m_failing = false;
            m_refused = false;
            m_retryMs = 0;
            publish();
            pump();
            return;
        }
        if (status == 413 && m_maxLines > 1) {
            // Too large for the server: smaller requests from now on.
            m_maxLines = std::max<qsizetype>(1, n / 2);
            pump();
            return;
        }
        const bool refused = status == 401 || status == 403 || status == 404 || (status >= 300 && status < 400);
        const bool transient = status == 0 || status >= 500 || status == 408 || status == 429;
        if (!refused && !transient) {
            // The server will not take these lines, now or later.
            m_rejected += ofThisRun(n, m_headFromSpool);
            if (m_rejectedStatus.insert(status).second)
                m_owner.addNote(QStringLiteral("%1 rejects %2 readings: %3 %4; such readings are not sent again")
                                    .arg(where)
                                    .arg(n)
                                    .arg(status)
                                    .arg(serverWords(reply, body)));
            sent(n);
            publish();
            pump();
            return;
        }
        m_failing = true;
        m_problem = QStringLiteral("database: %1 answers %2")
                        .arg(where, status == 0 ? networkFailure(reply)
                                                : QStringLiteral("%1 %2").arg(status).arg(serverWords(reply, body)));
        if (refused) {
            if (!m_refused)
                m_owner.addNote(QStringLiteral("%1 refuses the readings: %2 %3; they are held and tried again every minute")
                                    .arg(where)
                                    .arg(status)
                                    .arg(serverWords(reply, body)));
            m_refused = true;
            m_retryMs = kRefusedRetryMs;
        } else {
            if (!m_failNoted)
                m_owner.addNote(QStringLiteral("cannot write to %1: %2; readings are held and sent when it answers")
                                    .arg(where, status == 0 ? networkFailure(reply)
                                                            : QStringLiteral("%1 %2").arg(status).arg(serverWords(reply, body))));
            m_retryMs = m_retryMs == 0 ? kFirstRetryMs : std::min(m_retryMs * 2, kLastRetryMs);
        }
        m_failNoted = true;
        publish();
        if (m_stopping) {
            finishStop();
            return;
        }
        m_retry->start(m_retryMs);
    }

    // Of `n` lines done with (sent, rejected, lost), those of this run: the spool's oldest lines
    // are an earlier run's until they are all done with. The earlier run's written go to `written`.
    qint64 ofThisRun(qint64 n, bool fromSpool, qint64 *written = nullptr)
    {
        if (!fromSpool)
            return n;
        const qint64 earlier = std::min(n, m_earlier);
        m_earlier -= earlier;
        (written ? *written : m_earlierLost) += earlier;
        return n - earlier;
    }

    // The first `n` lines of the head are done with.
    void sent(qsizetype n)
    {
        m_head.erase(m_head.begin(), m_head.begin() + n);
        if (m_head.isEmpty() && m_headFromSpool)
            m_spool.popHead();
        if (m_head.isEmpty())
            m_failNoted = false;
    }

    void spillIfNeeded()
    {
        while (qsizetype(m_memory.size()) > InfluxWriter::kHoldLines)
            spill(kSegmentLines, false);
    }

    // The oldest `n` lines of memory (or the head) into the spool, after everything in it.
    void spill(qsizetype n, bool head)
    {
        QByteArrayList lines;
        if (head) {
            lines = std::move(m_head);
            m_head.clear();
        } else {
            n = std::min(n, qsizetype(m_memory.size()));
            lines.reserve(n);
            for (qsizetype i = 0; i < n; ++i) {
                lines.append(std::move(m_memory.front()));
                m_memory.pop_front();
            }
        }
        QString error;
        const Spool::Result r = head ? m_spool.prepend(lines, &error) : m_spool.append(lines, &error);
        if (r == Spool::Result::Written) {
            m_spilled += lines.size();
            return;
        }
        m_dropped += lines.size();
        if (r == Spool::Result::Full && !m_fullNoted)
            m_owner.addNote(QStringLiteral("the spool %1 is full (%2 MB): readings past it are dropped and counted")
                                .arg(QDir::toNativeSeparators(m_spool.dir()))
                                .arg(double(m_spool.maxBytes()) / (1024.0 * 1024.0), 0, 'f', 0));
        else if (r == Spool::Result::Failed && !m_spoolFailNoted)
            m_owner.addNote(error + QStringLiteral("; readings that cannot be held are dropped and counted"));
        m_fullNoted = m_fullNoted || r == Spool::Result::Full;
        m_spoolFailNoted = m_spoolFailNoted || r == Spool::Result::Failed;
    }

    void finishStop()
    {
        if (m_done)
            return;
        m_done = true;
        if (m_reply) {
            QNetworkReply *reply = m_reply;
            m_reply = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        // The head was taken from memory before anything in the spool was: it goes in front.
        if (!m_head.isEmpty() && !m_headFromSpool)
            spill(0, true);
        m_head.clear();
        const qint64 before = m_spilled;
        while (!m_memory.empty())
            spill(kSegmentLines, false);
        if (m_spilled > before || !m_spool.isEmpty())
            m_owner.addNote(QStringLiteral("%1 readings wait in the spool %2 for the next run")
                                .arg(m_spool.lines())
                                .arg(QDir::toNativeSeparators(m_spool.dir())));
        publish();
        m_flush->stop();
        m_retry->stop();
        thread()->quit();
    }

    void publish()
    {
        std::lock_guard lock(m_owner.m_mutex);
        InfluxWriter::Figures &f = m_owner.m_figures;
        f.written = m_written;
        f.spilled = m_spilled;
        f.dropped = m_dropped;
        f.rejected = m_rejected;
        f.spooled = m_spool.lines();
        f.held = qint64(m_memory.size()) + (m_headFromSpool ? 0 : m_head.size()) + m_spool.lines() - m_earlier;
        f.failing = m_failing;
        f.earlierWaiting = m_earlier;
        f.earlierWritten = m_earlierWritten;
        f.earlierLost = m_earlierLost;
        f.finished = m_done;
        f.problem = m_failing ? m_problem : QString();
    }

    InfluxWriter &m_owner;
    const InfluxConfig &m_config;
    Spool &m_spool;
    QNetworkAccessManager *m_net = nullptr;
    QTimer *m_flush = nullptr;
    QTimer *m_retry = nullptr;
    SeriesClock m_clock;

    std::deque<QByteArray> m_memory;
    QByteArrayList m_head;        // the oldest lines not yet sent: being sent, or to be sent again
    bool m_headFromSpool = false; // the head is the spool's oldest segment, still on disk
    qsizetype m_sending = 0;      // the head's first lines in the request
    qsizetype m_maxLines = InfluxWriter::kBatchLines;
    QNetworkReply *m_reply = nullptr;
    int m_retryMs = 0;
    bool m_flushDue = false;
    bool m_stopping = false;
    bool m_done = false;

    bool m_failing = false;
    bool m_failNoted = false;
    bool m_refused = false;
    bool m_fullNoted = false;
    bool m_spoolFailNoted = false;
    std::set<int> m_rejectedStatus;

    qint64 m_written = 0;
    qint64 m_spilled = 0;
    qint64 m_dropped = 0;
    qint64 m_rejected = 0;
    qint64 m_earlier = 0; // lines of earlier runs still in the spool
    qint64 m_earlierWritten = 0;
    qint64 m_earlierLost = 0;
    QString m_problem;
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
    m_spool = std::make_unique<Spool>();
    if (!m_spool->open(m_config.spoolDir, m_config.spoolMaxBytes, error))
        return false;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("influx"));
    m_worker = new InfluxWorker(*this, *m_spool);
    m_worker->moveToThread(m_thread.get());
    // Deleted on its own thread as that ends, with its timers and its network access.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    QObject::connect(m_thread.get(), &QThread::started, m_worker, [w = m_worker] { w->begin(); });
    m_thread->start();
    return true;
}

void InfluxWriter::take(const Reading &reading)
{
    std::lock_guard lock(m_mutex);
    if (m_stopped || !m_worker)
        return;
    ++m_figures.taken;
    if (qsizetype(m_incoming.size()) >= kIncomingLimit) {
        if (m_droppedIncoming++ == 0)
            m_notes.append(QStringLiteral("the database writer is held up (its disk?): readings it cannot take are "
                                          "dropped and counted"));
        return;
    }
    m_incoming.push_back(reading);
    // The thread takes the readings in at its flush, every kFlushMs: a wake-up for each reading
    // would cost more than the reading. Only a flood (a spool's worth at once) wakes it early.
    if (qsizetype(m_incoming.size()) == kWakeAt)
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->onIncoming(); }, Qt::QueuedConnection);
}

void InfluxWriter::stop(int waitMs)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || !m_worker)
            return;
        m_stopped = true;
    }
    QMetaObject::invokeMethod(m_worker, [w = m_worker, waitMs] { w->beginStop(waitMs); }, Qt::QueuedConnection);
    // The worker ends itself by waitMs; the disk may take a while longer for what it spills.
    if (!m_thread->wait(QDeadlineTimer(qint64(waitMs) + 60000))) {
        addNote(QStringLiteral("the database writer did not end; held readings may be lost"));
        m_worker = nullptr; // still in use by its thread: left to it
        (void)m_thread.release();
        return;
    }
    m_worker = nullptr;
    m_spool->close();
}

InfluxWriter::Figures InfluxWriter::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.held += qint64(m_incoming.size());
    f.incoming = qint64(m_incoming.size());
    f.dropped += m_droppedIncoming;
    return f;
}

QStringList InfluxWriter::takeNotes()
{
    std::lock_guard lock(m_mutex);
    QStringList out;
    out.swap(m_notes);
    return out;
}

void InfluxWriter::addNote(const QString &text)
{
    std::lock_guard lock(m_mutex);
    m_notes.append(text);
}

} // namespace tilt::historian
