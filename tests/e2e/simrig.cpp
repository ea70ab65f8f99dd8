/*
 * Drives the console window and a simulator process from one event loop, then checks what was
 * received against what was sent. SimRig starts a SimProcess first and the window second; while
 * the loop runs, the receiver's signals fill the block list and the simulator writes its trace
 * file. waitUntilAllReceived() compares the byte totals of both until the line is quiet, and
 * account() then matches blocks to trace units in order. Both sides stamp with CLOCK_MONOTONIC, so
 * their times can be compared. The text helpers at the end build the strings that the display and
 * the log are expected to hold.
 */
#include "tests/e2e/simrig.h"

#include "log/recordformat.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStringDecoder>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <optional>
#include <time.h>

namespace tilt::test {

namespace {

std::optional<TraceUnit::Kind> kindOf(const QByteArray &name)
{
    using K = TraceUnit::Kind;
    static const QMap<QByteArray, K> kinds{{"ok", K::Ok},     {"bad", K::Bad},     {"split", K::Split},
                                           {"b2b", K::BackToBack}, {"noise", K::Noise}, {"burst", K::Burst}};
    const auto it = kinds.find(name);
    if (it == kinds.end())
        return std::nullopt;
    return *it;
}

} // namespace

qint64 monoNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is formed in 64 bits even where
    // tv_sec is narrower.
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    // A condition that already holds returns without a pass of the event loop, so no pending event
    // is handled in that case.
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    bool held = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            held = true;
            loop.quit();
        }
    });
    // The loop is the timer's context object: if the condition ends the wait early, the pending
    // shot dies with the loop instead of calling into a dead one.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    // Asked once more because the condition may have come true between the last 5 ms check and the
    // timeout.
    return held || done();
}

void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Reads the whole file anew on each call. A file that can't be opened gives an empty list, so a
// trace not yet created looks like one without units.
QList<TraceUnit> readTrace(const QString &path)
{
    QList<TraceUnit> units;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return units;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> cols = line.split(' ');
        if (cols.size() < 4)
            continue; // a line still being written
        const auto kind = kindOf(cols[2]);
        if (!kind)
            continue;
        TraceUnit u;
        u.kind = *kind;
        u.ns = cols[1].toLongLong();
        // Column 0 is not read. Column 1 is the time, column 2 the kind; a frame then has its hex
        // bytes and two angles, six columns in all, while noise and bursts have only a byte count.
        // A line ending in "noise 7" gives size 7 and empty bytes.
        if (u.isFrame()) {
            if (cols.size() < 6)
                continue;
            u.bytes = QByteArray::fromHex(cols[3]);
            u.size = u.bytes.size();
            u.x = QString::fromLatin1(cols[4]);
            u.y = QString::fromLatin1(cols[5]);
        } else {
            u.size = cols[3].toLongLong();
        }
        units.append(u);
    }
    return units;
}

// Each early return leaves m_ready false, so isReady() is how a caller learns that the start
// failed.
SimProcess::SimProcess(const QString &linkPath, const QString &recordDir, const QStringList &options)
    : m_tracePath(recordDir + QStringLiteral("/trace")), m_statsPath(recordDir + QStringLiteral("/stats"))
{
    QDir().mkpath(recordDir);
    QStringList args{QStringLiteral("--link"),  linkPath,    QStringLiteral("--trace"),
                     m_tracePath,               QStringLiteral("--stats"), m_statsPath,
                     QStringLiteral("--idle-exit"), QStringLiteral("0")};
    args += options;
    m_process.start(binDir() + QStringLiteral("/tilt-sensor-sim"), args);
    if (!m_process.waitForStarted(kWaitMs))
        return;
    QDeadlineTimer deadline(kWaitMs);
    // Output may arrive in pieces, so the loop goes on until a full line is there. Each pass waits
    // only for the rest of the one deadline, which keeps many small pieces from adding up to a
    // longer wait.
    while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
        m_process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    if (!m_process.canReadLine())
        return;
    // readLine() keeps the line end; without trimmed() the name would never equal the link's
    // target.
    m_slavePath = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    // The terminal is linked before its name is printed.
    m_ready = !m_slavePath.isEmpty() && QFileInfo(linkPath).symLinkTarget() == m_slavePath;
}

SimProcess::~SimProcess()
{
    // stop() is also false for a process that ended with an error code. kill() then has nothing to
    // end and the wait returns at once.
    if (m_process.state() != QProcess::NotRunning && !stop()) {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
}

QString SimProcess::errors()
{
    // Reading empties the process's buffer, so the text is gathered in m_stderr and each call
    // returns all of it.
    m_stderr += m_process.readAllStandardError();
    return QString::fromLocal8Bit(m_stderr);
}

// True needs a normal exit with code 0 after SIGTERM; a process that dies of the signal itself
// gives false. One that had ended before the call counts as stopped, whatever its exit code.
bool SimProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    const bool ended = m_process.waitForFinished(kWaitMs);
    m_stderr += m_process.readAllStandardError();
    return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

SimRig::SimRig(const QStringList &simOptions) : m_records(testDirTemplate(QStringLiteral("records")))
{
    start(simOptions);
    m_beat.setTimerType(Qt::PreciseTimer);
    m_beat.setInterval(1);
    // m_beat is declared after m_beats and so is destroyed before it; the handler can't append to
    // a list that is gone.
    QObject::connect(&m_beat, &QTimer::timeout, [this] { m_beats.append(monoNs()); });
    m_beat.start();
    m_window = std::make_unique<Vestrana>();
    m_window->startUp();
    m_window->show();
    // The operator sees the window before the first click: its first paint, which loads the
    // Chinese fonts, is over before a test's first reading can come in.
    if (QTest::qWaitForWindowExposed(m_window.get()))
        spinFor(50);
    // Connected after the console's own handler, so that what the window shows is the block's.
    QObject::connect(&console().receiver(), &LineReceiver::frameReceived, m_window.get(), [this](const ReceivedFrame &f) {
        // The fields are filled by position and most are strings, so a changed order in ReadBlock
        // would still compile but mix up the values.
        const ConsoleView &v = console().view();
        m_blocks.append({f.bytes, f.bytes.size(), monoNs(), f.stampDate, f.stampTime, v.verdict, v.hexDump, v.address,
                         v.xAngle, v.yAngle});
    });
    QObject::connect(&console().receiver(), &LineReceiver::blockDropped, m_window.get(), [this](qint64 size) {
        // bytes stays empty, which is the mark by which account() tells a dropped run from a
        // reply.
        ReadBlock b;
        b.size = size;
        b.ns = monoNs();
        m_blocks.append(b);
    });
}

// The window is reset here, not left to member destruction, because m_blocks is declared after it
// and would be gone while the window's connections could still append to it.
SimRig::~SimRig()
{
    // The window first: the simulator going first would be a hang-up under the console.
    m_window.reset();
    m_sim.reset();
}

void SimRig::start(const QStringList &simOptions)
{
    ++m_simRuns;
    m_sim = std::make_unique<SimProcess>(m_home.portsDir() + QStringLiteral("/COM1"),
                                         m_records.path() + QStringLiteral("/run%1").arg(m_simRuns), simOptions);
}

// The blocks of earlier runs stay in m_blocks while the new trace starts from nothing. Note
// blocks().size() at the change and pass it as `sinceBlock` and `firstBlock` for the new run.
SimProcess &SimRig::replaceSim(const QStringList &simOptions)
{
    // start() constructs the new process before the old object is destroyed, so without this stop
    // both would run at once on the same link.
    m_sim->stop();
    start(simOptions);
    return *m_sim;
}

bool SimRig::isReady() const
{
    return m_sim->isReady() && m_window->console().link().isOpen();
}

void SimRig::click(const char *name)
{
    QTest::mouseClick(m_window->control(QLatin1String(name)), Qt::LeftButton);
}

void SimRig::typeInto(const char *name, const QString &text)
{
    auto *e = qobject_cast<QLineEdit *>(m_window->control(QLatin1String(name)));
    e->selectAll();
    // Typing an empty text sends no key and would leave the selected text in place; Backspace
    // deletes it.
    if (text.isEmpty())
        QTest::keyClick(e, Qt::Key_Backspace);
    else
        QTest::keyClicks(e, text);
}

QString SimRig::text(const char *name) const
{
    QWidget *w = m_window->control(QLatin1String(name));
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    return QString();
}

bool SimRig::waitUntilAllReceived(qsizetype sinceBlock, qsizetype frames)
{
    // The stats are rewritten at most every 100 ms; a trace that stayed as it is for longer,
    // with stats that count as many frames, has nothing more on the way.
    constexpr qint64 kStillMs = 250;
    // No trace has -1 units, so the first pass always starts `still` before its elapsed time is
    // read.
    qsizetype lastUnits = -1;
    QElapsedTimer still;
    return spinUntil([&] {
        const QList<TraceUnit> trace = m_sim->trace();
        const QMap<QString, qulonglong> stats = m_sim->stats();
        if (trace.size() != lastUnits) {
            lastUnits = trace.size();
            still.start();
            return false;
        }
        qsizetype sent = 0;
        qulonglong traced = 0;
        for (const TraceUnit &u : trace) {
            sent += u.size;
            traced += u.isFrame() ? 1 : 0;
        }
        // `sent` covers the whole trace of the current run, so `sinceBlock` must be the first
        // block of that run; a later one leaves `read` short and the wait times out.
        qsizetype read = 0;
        for (qsizetype i = sinceBlock; i < m_blocks.size(); ++i)
            read += m_blocks[i].size;
        // A missing "streaming" entry counts as 1, still sending, so stats that are not yet
        // written can't end the wait.
        return stats.value(QStringLiteral("streaming"), 1) == 0 && stats.value(QStringLiteral("frames")) == traced
            && traced >= qulonglong(frames) && read >= sent && still.elapsed() >= kStillMs;
    }, kWaitMs);
}

QString SimRig::logPath() const
{
    return m_home.path() + QStringLiteral("/倾角数据记录.txt");
}

QStringList SimRig::logLines(const QString &path) const
{
    // Records reach the file on the log's writer thread: every one taken so far first.
    m_window->console().log().drain();
    QFile f(path.isEmpty() ? logPath() : path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringDecoder gbk("GBK");
    QString text = gbk.decode(f.readAll());
    // "a\r\nb\r\n" splits into "a", "b" and an empty piece, which is removed. "a\r\nb" has no
    // empty piece at the end and gets the marker line instead. An empty file gives an empty list.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines.append(QStringLiteral("<no CR LF>"));
    return lines;
}

Accounting account(const QList<TraceUnit> &trace, const QList<ReadBlock> &blocks, const QList<qint64> &,
                   qsizetype firstBlock, int)
{
    Accounting a;
    qsizetype unit = 0;    // the next unit of the trace
    qsizetype junk = 0;    // bytes of the trace's noise and bursts passed so far
    qsizetype dropped = 0; // bytes the console dropped
    // Sums up noise and bursts until `unit` stands on a frame or past the end, so that the next
    // reply is compared with a frame.
    const auto passJunk = [&] {
        while (unit < trace.size() && !trace[unit].isFrame())
            junk += trace[unit++].size;
    };
    for (qsizetype b = firstBlock; b < blocks.size(); ++b) {
        const ReadBlock &block = blocks[b];
        if (block.bytes.isEmpty()) {
            dropped += block.size;
            continue;
        }
        a.records.append(int(b));
        passJunk();
        if (unit >= trace.size()) {
            // records already holds this block but recordUnits does not; everywhere else the two
            // grow together.
            a.error = QStringLiteral("block %1 (%2) is a frame after every frame of the trace")
                          .arg(b)
                          .arg(QString::fromLatin1(block.bytes.toHex(' ')));
            return a;
        }
        if (block.bytes == trace[unit].bytes) {
            a.alone.append(int(unit));
            a.recordUnits.append(int(unit));
            ++unit;
            continue;
        }
        // Noise that happens to XOR to 0 with the start of the frame after it is a reply to the
        // assembler (one noise in 256): the frame is lost with it. Anything else is a fault.
        const bool afterNoise = unit > 0 && !trace[unit - 1].isFrame();
        // The reply uses up one trace frame although it differs. With frame A, noise, frame B,
        // frame C sent and A, X, C received, X stands against B and is excused, and C matches
        // again.
        ++a.misframed;
        a.unexcused += afterNoise ? 0 : 1;
        a.recordUnits.append(-1);
        a.detail += QStringLiteral(" block %1 (%2) in place of trace unit %3 (%4)%5;")
                        .arg(b)
                        .arg(QString::fromLatin1(block.bytes.toHex(' ')))
                        .arg(unit)
                        .arg(QString::fromLatin1(trace[unit].bytes.toHex(' ')))
                        .arg(afterNoise ? QStringLiteral(", after noise") : QString());
        ++unit;
    }
    passJunk();
    if (unit < trace.size()) {
        // The message shows up to six of the last blocks, and the trace from three units before
        // the first unread one.
        QStringList seen;
        for (qsizetype b = std::max(firstBlock, blocks.size() - 6); b < blocks.size(); ++b)
            seen << (blocks[b].bytes.isEmpty() ? QStringLiteral("dropped %1").arg(blocks[b].size)
                                               : QString::fromLatin1(blocks[b].bytes.toHex()));
        QStringList sent;
        for (qsizetype u = std::max<qsizetype>(0, unit - 3); u < trace.size(); ++u)
            sent << QStringLiteral("%1:%2 %3").arg(u).arg(int(trace[u].kind)).arg(QString::fromLatin1(trace[u].bytes.toHex()));
        a.error = QStringLiteral("%1 units of the trace, from unit %2 on, were never read; the last received: %3; the trace: %4")
                      .arg(trace.size() - unit)
                      .arg(unit)
                      .arg(seen.join(QStringLiteral(", ")), sent.join(QStringLiteral(", ")))
                  + a.detail;
        return a;
    }
    // A misframed reply can mix noise with frame bytes, so the two sums need not agree then and
    // are not compared.
    if (a.misframed == 0 && dropped != junk)
        a.error = QStringLiteral("the console dropped %1 bytes; the trace's noise and bursts were %2").arg(dropped).arg(junk);
    return a;
}

QString angleText(const QByteArray &frame, int offset)
{
    // The unsigned casts keep a byte of 0x80 or more from spreading its sign over the word. FB 1E
    // gives 0xFB1E, which as 16 bits is -1250 and becomes "-1.250" with a point as separator.
    const int v = std::int16_t((std::uint8_t(frame[offset]) << 8) | std::uint8_t(frame[offset + 1]));
    // The sign is written separately because -250 / 1000 is 0 and would lose it: FF 06 must read
    // "-0.250". As an int, even -32768 can be negated.
    const int mag = v < 0 ? -v : v;
    return (v < 0 ? QStringLiteral("-") : QString()) + QString::number(mag / 1000)
        + QLocale::system().decimalPoint() + QStringLiteral("%1").arg(mag % 1000, 3, 10, QLatin1Char('0'));
}

QString logged(const QString &text)
{
    return fromGbk(toGbk(text));
}

QString localAngle(const QString &traceText)
{
    return QString(traceText).replace(u'.', QLocale::system().decimalPoint());
}

QString hexDumpOf(const QByteArray &bytes)
{
    QString s;
    // Bytes AA 0C 02 give "AA C 2 ", with the last space kept. Without the unsigned cast, AA would
    // be a negative number.
    for (char c : bytes)
        s += QString::number(std::uint8_t(c), 16).toUpper() + u' ';
    return s;
}

namespace {

// A result of 0 means that the checksum holds; empty input gives 0 as well.
int xorOf(const QByteArray &bytes)
{
    int x = 0;
    for (const char b : bytes)
        x ^= static_cast<unsigned char>(b);
    return x;
}

} // namespace

// The number is left-aligned in six columns, so 12 is followed by four spaces. The angles are read
// at bytes 9 and 11, two bytes each, so the block must be a reply and not a dropped run, whose
// bytes are empty.
QString expectedRecord(qint64 recordNo, const ReadBlock &block)
{
    // A damaged frame's record is marked after the time, so that no reader takes it for a
    // reading.
    return QStringLiteral("%1").arg(recordNo, -6) + QStringLiteral("X轴：") + angleText(block.bytes, 9)
        + QStringLiteral("  Y轴：") + angleText(block.bytes, 11) + QStringLiteral("  ") + block.stampDate
        + u' ' + block.stampTime + (xorOf(block.bytes) == 0 ? QString() : QStringLiteral("  校验错误"));
}

} // namespace tilt::test
