#pragma once

#include "app/colours.h"
#include "log/measurementlog.h"
#include "log/workinglog.h"
#include "pipeline/readingpath.h"
#include "readings/reading.h"
#include "serial/linereceiver.h"
#include "serial/seriallink.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <span>
#include <string_view>

namespace tilt {

struct CommandSpec;

// The working values of the window, one set for the program's life. The stamps come with each
// reply from the receive side, the record number and the keep mark live with the log.
struct ConsoleState {
    std::uint8_t deviceAddress = 0; // put into every command frame
    QString logFileName;
    QString archiveName;
};

// What the window shows. The window draws it; nothing here knows a widget.
struct ConsoleView {
    QString caption = QStringLiteral("Mirolent（0.01）");
    QString hexDump = QStringLiteral(" ");     // Label1
    QString xRaw = QStringLiteral(" ");        // Label2
    QString yRaw = QStringLiteral(" ");        // Label3
    QString xAngle = QStringLiteral(" ");      // Label4
    QString yAngle = QStringLiteral(" ");      // Label5
    QString address = QStringLiteral(" ");     // Label7
    QString verdict = QStringLiteral(" ");     // Label8
    QString message;                           // Label22
    QString portButton = QStringLiteral("关闭串口"); // Command1
    ColourValue indicator = kRed;              // Shape1
    ColourValue activity = kRed;               // Label6
};

// The console's behaviour behind the window: the command buttons, the port button, the
// receive side and the log. Each action runs to its end on the window's thread.
class Console : public QObject {
    Q_OBJECT
public:
    static inline const QString kPortOpenCaption = QStringLiteral("关闭串口");
    static inline const QString kPortClosedCaption = QStringLiteral("打开串口");

    // `logDir` is where the working log lives: the home directory.
    explicit Console(const QString &logDir, QObject *parent = nullptr);

    // Start-up, in the order the window runs them.
    void loadCaption();
    void createLog();
    void setAddressFromText(const QString &text2);
    void openAtStart();

    // Events.
    void click(std::string_view button, const QString &text2);
    void sendCommand(const CommandSpec &command);
    void sendWriteAddress(const QString &text2);
    void togglePort(const QString &text1);
    void portNumberEdited();
    void markKeep();
    void finishLog();
    // The window's close box: the log is kept as "结束" keeps it when "保存文件" was clicked;
    // otherwise the working log stays under its working name.
    void closeBox();

    const ConsoleView &view() const { return m_view; }
    const ConsoleState &state() const { return m_state; }
    const MeasurementLog &log() const { return m_log; }
    MeasurementLog &log() { return m_log; }
    const WorkingLogClaim &workingLog() const { return m_claim; }
    const LineReceiver &receiver() const { return m_receiver; }
    LineReceiver &receiver() { return m_receiver; }
    const SerialLink &link() const { return m_link; }
    SerialLink &link() { return m_link; }
    // Every block read goes through it; the window's views and rules are its outputs.
    ReadingPath &readingPath() { return m_path; }
    bool finished() const { return m_finished; }

    // One 15-byte measurement frame, shown, logged and handed to the reading path's outputs;
    // its address is adopted when its checksum holds. Without an arrival, it came now.
    void decodeFrame(std::span<const std::uint8_t, 15> frame, const ReceivedFrame *arrival = nullptr);

signals:
    void viewChanged();
    // The port `portNumber` was opened and stays open: the readings come on it from now on.
    void portOpened(int portNumber);
    // The run is over: the window closes and the program ends.
    void quitRequested();
    // What the operator must learn beyond the designed message label, which holds no path:
    // where the records of an earlier run or of this one went, another console on the working
    // log. The same as the line on standard error, in the operator's words. `atEnd`: the run is
    // ending and the program goes right after it.
    void told(const QString &text, bool atEnd);

private:
    enum class MessageKind { None, Port, Command, Log };

    void onFrame(const ReceivedFrame &frame);
    void onDropped(qint64 size, qint64 monoNs);
    void toggleActivity();
    void onLinkLost();
    void showMessage(MessageKind kind, const QString &text);
    void clearMessage();
    void clearMessageAfter(MessageKind success);
    void showPortError(SerialLink::Error error);
    bool writeFrame(const QByteArray &frame);
    void onLogProgress();
    void reportFinish(const MeasurementLog::Result &result);
    void reportUnwritten(const MeasurementLog::Result &result);

    SerialLink m_link;
    LineReceiver m_receiver;
    // The claim outlives the log: the name stays held until the last record is written.
    WorkingLogClaim m_claim;
    MeasurementLog m_log;
    LogRecordSink m_logSink{m_log};
    ReadingPath m_path{m_logSink};
    QString m_rescueSaid; // the rescue file stderr was told of
    ConsoleState m_state;
    ConsoleView m_view;
    MessageKind m_messageKind = MessageKind::None;
    bool m_finished = false;
};

} // namespace tilt
