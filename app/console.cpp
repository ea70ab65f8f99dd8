#include "app/console.h"

#include "app/captionfile.h"
#include "app/numbertext.h"
#include "log/archivename.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <cstdio>

namespace tilt {

namespace {

const QString kNotOpen = QStringLiteral("串口未打开");
const QString kBadAddress = QStringLiteral("地址无效");
const QString kLogFailed = QStringLiteral("记录写入失败");
const QString kPortLost = QStringLiteral("串口已断开");
const QString kPortMissing = QStringLiteral("串口不存在");
const QString kPortBusy = QStringLiteral("串口被占用");
const QString kPortOpenFailed = QStringLiteral("串口打开失败");

// A path in a message as the system writes it: D:\倾角数据记录.txt on Windows.
QByteArray shown(const QString &path)
{
    return QDir::toNativeSeparators(path).toLocal8Bit();
}

template <std::size_t N>
QByteArray toBytes(const std::array<std::uint8_t, N> &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(N));
}

} // namespace

Console::Console(const QString &logDir, QObject *parent)
    : QObject(parent),
      m_receiver(m_link),
      m_claim(logDir),
      m_log(logDir, QString::fromUtf16(kWorkingLogName))
{
    connect(&m_receiver, &LineReceiver::frameReceived, this, &Console::onFrame);
    connect(&m_receiver, &LineReceiver::blockDropped, this, &Console::onDropped);
    connect(&m_link, &SerialLink::lost, this, &Console::onLinkLost);
    connect(&m_log, &MeasurementLog::progress, this, &Console::onLogProgress);
}

void Console::loadCaption()
{
    if (const std::optional<QString> caption = readCaptionFile(captionFilePath()))
        m_view.caption = *caption;
    emit viewChanged();
}

void Console::createLog()
{
    // The working name first: a leftover log of an earlier run is moved out of the way, never
    // emptied, and a name another running console holds is never touched.
    m_claim.claim();
    for (const QString &lock : m_claim.foreignLocks())
        std::fprintf(stderr, "tilt-console: %s named no running console and was taken over\n", shown(lock).constData());
    for (const QString &lock : m_claim.stuckLocks())
        std::fprintf(stderr, "tilt-console: %s is no lock file a console wrote and cannot be taken over; its working log is passed over\n",
                     shown(lock).constData());
    // Why this run's log is not the usual one: another console runs here, or on a machine
    // that shares the home (its lock is never taken over from here).
    if (!m_claim.holders().isEmpty() && m_claim.isHeld()) {
        const WorkingLogClaim::Holder &h = m_claim.holders().constFirst();
        std::fprintf(stderr, "tilt-console: %s is held by the console with process id %lld on %s; this run logs to %s\n",
                     qPrintable(h.fileName), static_cast<long long>(h.pid),
                     qPrintable(h.host.isEmpty() ? QStringLiteral("this host") : h.host), shown(m_claim.path()).constData());
        emit told(QStringLiteral("%1 正被另一个控制台使用（进程 %2，%3），本次记录写入 %4")
                      .arg(h.fileName).arg(h.pid).arg(h.host.isEmpty() ? QStringLiteral("本机") : h.host,
                                                     QDir::toNativeSeparators(m_claim.path())),
                  false);
    }
    for (const WorkingLogClaim::Leftover &left : m_claim.leftovers()) {
        if (left.keptAs.isEmpty()) {
            std::fprintf(stderr, "tilt-console: the records an earlier run left in %s could not be moved; it is left as it is\n",
                         shown(left.path).constData());
            emit told(QStringLiteral("上次运行留在 %1 中的记录无法移走，文件保持原样").arg(QDir::toNativeSeparators(left.path)), false);
        } else {
            std::fprintf(stderr, "tilt-console: the records an earlier run left in %s are kept in %s\n",
                         shown(left.path).constData(), shown(left.keptAs).constData());
            emit told(QStringLiteral("上次运行留下的记录已保存为 %1").arg(QDir::toNativeSeparators(left.keptAs)), false);
        }
    }
    if (!m_claim.isHeld()) {
        std::fprintf(stderr, "tilt-console: no lock file can be made next to %s; another console may use it too\n",
                     shown(m_claim.path()).constData());
        emit told(QStringLiteral("无法在 %1 旁建立锁文件，另一个控制台可能也在使用它").arg(QDir::toNativeSeparators(m_claim.path())),
                  false);
    }
    m_log.switchTo(m_log.dir(), m_claim.fileName());
    m_state.logFileName = m_claim.fileName();
    if (!m_log.create())
        showMessage(MessageKind::Log, kLogFailed);
}

void Console::setAddressFromText(const QString &text2)
{
    if (const auto address = addressFromText(text2))
        m_state.deviceAddress = *address;
}

void Console::openAtStart()
{
    m_link.close();
    // A port that cannot be opened at start-up is not reported.
    if (m_link.open() == SerialLink::Error::None)
        emit portOpened(m_link.portNumber());
}

void Console::click(std::string_view button, const QString &text2)
{
    const CommandSpec *command = findCommand(button);
    if (!command)
        return;
    if (command->code == kWriteAddressCode)
        sendWriteAddress(text2);
    else
        sendCommand(*command);
}

bool Console::writeFrame(const QByteArray &frame)
{
    if (!m_link.write(frame)) {
        showMessage(MessageKind::Command, kNotOpen);
        return false;
    }
    clearMessageAfter(MessageKind::Command);
    return true;
}

void Console::sendCommand(const CommandSpec &command)
{
    if (!writeFrame(toBytes(commandFrame(m_state.deviceAddress, command.code))))
        return;
    if (command.startsReceiving)
        m_receiver.start();
}

void Console::sendWriteAddress(const QString &text2)
{
    const auto address = addressFromText(text2);
    if (!address) {
        showMessage(MessageKind::Command, kBadAddress);
        return;
    }
    // The new address is taken before the frame is built, so the frame and every later
    // command carry it, also when the write itself fails.
    m_state.deviceAddress = *address;
    writeFrame(toBytes(writeAddressFrame(*address)));
}

void Console::togglePort(const QString &text1)
{
    const auto number = portNumberFromText(text1);
    if (!number)
        return; // a number that does not fit changes nothing at all
    m_link.close();
    if (const SerialLink::Error e = m_link.setPortNumber(*number); e != SerialLink::Error::None) {
        showPortError(e);
        return;
    }
    m_view.indicator = m_view.indicator == kRed ? kMenuText : kRed;
    if (m_view.portButton == kPortOpenCaption) {
        // The button offered to close the port: it is closed now, after a test open that
        // tells whether the chosen number names a usable port.
        m_view.portButton = kPortClosedCaption;
        const SerialLink::Error e = m_link.open();
        if (e != SerialLink::Error::None) {
            showPortError(e);
            return;
        }
        m_link.close();
    } else {
        m_view.portButton = kPortOpenCaption;
        if (const SerialLink::Error e = m_link.open(); e != SerialLink::Error::None) {
            showPortError(e);
            return;
        }
        emit portOpened(m_link.portNumber());
    }
    clearMessage();
}

void Console::showPortError(SerialLink::Error error)
{
    switch (error) {
    case SerialLink::Error::NotFound:
        m_view.indicator = kMenuText;
        showMessage(MessageKind::Port, kPortMissing);
        break;
    case SerialLink::Error::InUse:
        m_view.indicator = kMenuText;
        showMessage(MessageKind::Port, kPortBusy);
        break;
    case SerialLink::Error::Other:
        // The device is there and free but is no serial port, or refuses its settings.
        m_view.indicator = kMenuText;
        showMessage(MessageKind::Port, kPortOpenFailed);
        break;
    case SerialLink::Error::None:
        emit viewChanged();
        break;
    }
}

void Console::portNumberEdited()
{
    m_view.portButton = kPortClosedCaption;
    m_view.indicator = kMenuText;
    emit viewChanged();
}

void Console::onLinkLost()
{
    m_view.portButton = kPortClosedCaption;
    m_view.indicator = kMenuText;
    showMessage(MessageKind::Port, kPortLost);
}

void Console::toggleActivity()
{
    m_view.activity = m_view.activity == kActiveTitleBar ? kRed : kActiveTitleBar;
}

void Console::onFrame(const ReceivedFrame &frame)
{
    toggleActivity();
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.bytes.constData());
    decodeFrame(std::span<const std::uint8_t, kMeasurementFrameSize>(bytes, kMeasurementFrameSize), &frame);
}

void Console::onDropped(qint64 size, qint64 monoNs)
{
    toggleActivity();
    const ReadingPath::Arrival arrival{monoNs, 0};
    m_path.dropBlock(size, &arrival);
    emit viewChanged();
}

void Console::decodeFrame(std::span<const std::uint8_t, 15> frame, const ReceivedFrame *arrival)
{
    // A run that has ended logs nothing (its sink is stopped). A damaged frame is logged all
    // the same, with the mark that tells it from a reading; the writer reports how the write
    // went (onLogProgress).
    const ReadingPath::Arrival at = arrival ? ReadingPath::Arrival{arrival->monoNs, arrival->wallMs} : ReadingPath::Arrival{};
    const ReadingPath::DecodedFrame &t = arrival ? m_path.takeFrame(frame, arrival->stampDate, arrival->stampTime, &at)
                                                 : m_path.takeFrame(frame, m_receiver.stampDate(), m_receiver.stampTime());
    const Measurement &m = t.measurement;
    m_view.hexDump = QString::fromLatin1(m.hexDump.data(), qsizetype(m.hexDump.size()));
    m_view.address = QString::number(m.address);
    // A damaged frame may carry any address: following it would send every later command to
    // a sensor that is not there.
    if (m.checksumOk)
        m_state.deviceAddress = m.address;
    m_view.xRaw = QString::number(m.xRaw);
    m_view.yRaw = QString::number(m.yRaw);
    m_view.xAngle = t.xText;
    m_view.yAngle = t.yText;
    // The checksum is judged last: a damaged frame is shown and logged all the same.
    m_view.verdict = m.checksumOk ? QStringLiteral("数据校验正确") : QStringLiteral("数据校验错误");
    emit viewChanged();
}

void Console::markKeep()
{
    m_log.markKeep();
}

void Console::finishLog()
{
    if (m_finished)
        return;
    m_finished = true;
    m_logSink.stop();
    // Waits for the writer: every record that can still be written is in the log before it
    // takes its archive name.
    const MeasurementLog::Result result = m_log.finish(m_receiver.stampDate(), m_receiver.stampTime());
    m_claim.release();
    m_state.archiveName = archiveName(m_receiver.stampDate(), m_receiver.stampTime());
    reportFinish(result);
    emit quitRequested();
}

void Console::closeBox()
{
    if (m_finished)
        return;
    if (m_log.keep()) {
        finishLog();
        return;
    }
    m_finished = true;
    m_logSink.stop();
    // The working log stays as it is, with every record that can still be written; the next
    // start keeps it under a name of its own.
    const MeasurementLog::Result result = m_log.close();
    m_claim.release();
    reportUnwritten(result);
}

void Console::onLogProgress()
{
    // The message stays the designed one; where the oldest held records went is said once.
    if (const QString rescue = m_log.rescuePath(); !rescue.isEmpty() && rescue != m_rescueSaid) {
        m_rescueSaid = rescue;
        std::fprintf(stderr, "tilt-console: the log holds %lld records in memory; older ones go to %s, in order\n",
                     static_cast<long long>(m_log.holdLimit()), shown(rescue).constData());
        emit told(QStringLiteral("记录文件无法写入；内存中保留 %1 条记录，更早的按顺序写入 %2")
                      .arg(m_log.holdLimit()).arg(QDir::toNativeSeparators(rescue)),
                  false);
    }
    if (m_log.writeFailing())
        showMessage(MessageKind::Log, kLogFailed);
    else
        clearMessageAfter(MessageKind::Log);
}

void Console::reportFinish(const MeasurementLog::Result &result)
{
    // One line for whoever started the console from a terminal or a script.
    switch (result.outcome) {
    case MeasurementLog::Outcome::Archived:
        std::fprintf(stderr, "tilt-console: log kept as %s\n", shown(result.path).constData());
        emit told(QStringLiteral("记录已保存为 %1").arg(QDir::toNativeSeparators(result.path)), true);
        break;
    case MeasurementLog::Outcome::Deleted:
        std::fprintf(stderr, "tilt-console: log deleted\n");
        break;
    case MeasurementLog::Outcome::LeftInPlace:
        std::fprintf(stderr, "tilt-console: log left as %s\n", shown(result.path).constData());
        break;
    }
    reportUnwritten(result);
}

void Console::reportUnwritten(const MeasurementLog::Result &result)
{
    if (result.unwritten == 0 && result.spilled == 0)
        return;
    if (!result.rescuePath.isEmpty() && (result.unwritten == 0 || result.outcome != MeasurementLog::Outcome::Deleted)) {
        std::fprintf(stderr, "tilt-console: %lld records could not be written to the log; they are in %s\n",
                     static_cast<long long>(result.unwritten + result.spilled), shown(result.rescuePath).constData());
        emit told(QStringLiteral("%1 条记录未能写入记录文件，已保存在 %2")
                      .arg(result.unwritten + result.spilled).arg(QDir::toNativeSeparators(result.rescuePath)),
                  true);
    } else if (result.outcome == MeasurementLog::Outcome::Deleted) {
        std::fprintf(stderr, "tilt-console: %lld records could not be written, and the log was not to be kept\n",
                     static_cast<long long>(result.unwritten));
    } else {
        std::fprintf(stderr, "tilt-console: %lld records could not be written, neither to the log nor to a rescue file\n",
                     static_cast<long long>(result.unwritten));
        emit told(QStringLiteral("%1 条记录未能写入，记录文件和备用文件均无法写入").arg(result.unwritten), true);
    }
}

void Console::showMessage(MessageKind kind, const QString &text)
{
    m_messageKind = kind;
    m_view.message = text;
    emit viewChanged();
}

void Console::clearMessage()
{
    // Records still waiting to be written keep their message on show: another message may
    // stand over it for a while, but once that one goes, the log's failure is shown again.
    if (m_log.writeFailing()) {
        m_messageKind = MessageKind::Log;
        m_view.message = kLogFailed;
    } else {
        m_messageKind = MessageKind::None;
        m_view.message.clear();
    }
    emit viewChanged();
}

void Console::clearMessageAfter(MessageKind success)
{
    // A success clears the message of a failure of its own kind, and a command or port
    // message; a record that could not be written stays reported until records are written
    // again, whatever else succeeds.
    if (m_messageKind == MessageKind::None)
        return;
    if (m_messageKind == MessageKind::Log && success != MessageKind::Log)
        return;
    if (success == MessageKind::Log && m_messageKind != MessageKind::Log)
        return;
    clearMessage();
}

} // namespace tilt
