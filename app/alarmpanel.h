#pragma once

#include "app/consolealarms.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tilt {

class TimePlot;

// A sensor's state as the panel heads it: the state shown (a raised one stays until 确认), and
// while that is not the state that stands now, the latter too ("报警 (未确认)，现为 无数据").
QString stateText(const monitor::AlarmMonitor::Status &s);
// The change from the reference as the panel writes it: ΔX, ΔY, the resultant and, where there
// is a change to point, its direction.
QString changeText(const monitor::AlarmMonitor::Status &s);

// The alarm part of the trend window: each sensor's state in its colour, the change from the
// reference (ΔX, ΔY, the resultant tilt and its direction), 设为基准 / 清除基准, the event
// list with its export, 确认, and the reference's history. Thin wiring over ConsoleAlarms.
class AlarmPanel : public QWidget {
    Q_OBJECT
public:
    // The save dialog: title, suggested path, filter in; the chosen path out, empty when cancelled.
    using SaveChooser = std::function<QString(QWidget *parent, const QString &title, const QString &suggested,
                                              const QString &filter)>;

    // `address` gives the sensor the console talks to now; `plot` gets the level lines.
    AlarmPanel(ConsoleAlarms &alarms, std::function<std::uint8_t()> address, TimePlot *plot, QWidget *parent = nullptr);

    void setSaveChooser(SaveChooser chooser) { m_choose = std::move(chooser); }

    // The sensors' states as shown, one line each: "COM1 #2 报警".
    QStringList stateLines() const;
    // The header as it reads, one line a sensor: "COM1 #2 报警 (未确认)，现为 无数据".
    QStringList headerLines() const { return m_header; }
    QString changeText() const;
    QString message() const;
    int eventRows() const;
    QString eventRow(int row) const;
    QPushButton *button(const QString &caption) const;
    QSpinBox *spanBox() const { return m_span; }
    QDoubleSpinBox *typedX() const { return m_x; }
    QDoubleSpinBox *typedY() const { return m_y; }
    QListWidget *history() const { return m_history; }

    void refresh();
    void exportEventsTo(const QString &path);

    static QColor stateColour(monitor::State state);

private:
    void setMessage(const QString &text, bool failure);
    void addEvent(const monitor::AlarmEvent &e);
    void refreshHistory();

    ConsoleAlarms &m_alarms;
    std::function<std::uint8_t()> m_address;
    TimePlot *m_plot;
    QLabel *m_states = nullptr;
    QStringList m_header;
    QLabel *m_change = nullptr;
    QLabel *m_message = nullptr;
    QSpinBox *m_span = nullptr;
    QDoubleSpinBox *m_x = nullptr;
    QDoubleSpinBox *m_y = nullptr;
    QListWidget *m_events = nullptr;
    QListWidget *m_history = nullptr;
    QWidget *m_lines = nullptr;
    std::uint8_t m_historyFor = 0; // the address whose history is listed
    SaveChooser m_choose;
    QTimer m_refresh;
};

} // namespace tilt
