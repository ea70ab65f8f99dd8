#pragma once

// The console's main window (class Vestrana): its buttons, the readings shown, the start-up.

#include "app/consolealarms.h"
#include "app/console.h"
#include "pipeline/trendfeed.h"
#include "readings/runreadings.h"

#include <QHash>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tilt {

class AlarmPanel;
class Indicator;
class TrendWindow;

// The console's one window: fixed size, every control where the layout table puts it. It owns
// the widgets and the console behind them, hands clicks and edits to the console, and draws
// what the console's view holds.
class Vestrana : public QWidget {
    Q_OBJECT
public:
    explicit Vestrana(QWidget *parent = nullptr);
    ~Vestrana() override;

    // The start-up sequence; the window is shown by the caller afterwards.
    void startUp();

    // What the console tells beyond the designed label (where logs went, another console on the
    // working log) goes to `teller` as well as to standard error; none by default. tellInBoxes()
    // makes it a message box: one that waits for OK when the program ends right after, else
    // one that stays beside the console until closed. For a program whose standard error
    // nobody reads.
    using Teller = std::function<void(const QString &text, bool atEnd)>;
    void setTeller(Teller teller) { m_teller = std::move(teller); }
    void tellInBoxes();

    Console &console() { return m_console; }
    QWidget *control(const QString &name) const { return m_controls.value(name); }
    // The designed centre of a control in window coordinates.
    QPoint designedCentre(const QString &name) const;

    // The trend window over the readings of the run: opened, or raised when it is open.
    void openTrendWindow();
    // Makes the trend window, hidden, and lays it out and draws it once off the screen, so that
    // opening it later during a stream only maps it: building a window holds the event loop
    // for several milliseconds, longer than the silence between two replies at the line's
    // ceiling. The start-up sequence has it done once the console's window is up.
    void prepareTrendWindow();
    TrendWindow *trendWindow() const { return m_trend.get(); }
    const RunReadings &readings() const { return m_readings; }
    ConsoleAlarms &alarms() { return m_alarms; }
    AlarmPanel *alarmPanel() const { return m_alarmPanel; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // A right click outside the two text boxes, which keep their own menu.
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void build();
    void bind();
    void render();
    void applyTabOrder();
    QLabel *label(const char *name) const;
    // A raised alarm reaches the operator: the trend window opens or asks to be raised, a
    // beep, a desktop notification.
    void alarmRaised(const monitor::AlarmEvent &event);
    // Shown, or shown again as it was before it was minimized.
    void showTrendWindow();

    Console m_console;
    QHash<QString, QWidget *> m_controls;
    QLineEdit *m_text1 = nullptr;
    QLineEdit *m_text2 = nullptr;
    QPushButton *m_portButton = nullptr;
    Indicator *m_indicator = nullptr;
    // Fed from the first reply on, so the trend window shows the whole run whenever it opens.
    RunReadings m_readings;
    // The readings' and the alarm rules' places on the console's reading path; before the trend
    // window, whose plots and alarm panel draw from them.
    TrendFeed m_trendFeed{m_readings};
    ConsoleAlarms m_alarms;
    std::unique_ptr<TrendWindow> m_trend;
    AlarmPanel *m_alarmPanel = nullptr; // in the trend window
    QPushButton *m_alarmToggle = nullptr;
    Teller m_teller;
};

// The console's 32 x 32 icon, drawn in sixteen colours: a level's bubble over a tilted plate.
QIcon consoleIcon();

// Makes "宋体" stand for the Chinese serif fonts this system has.
void installFontSubstitutions();

} // namespace tilt
