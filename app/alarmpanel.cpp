/*
 * Presents the alarm state held by ConsoleAlarms as widgets, and turns button clicks into calls on
 * it whose returned error text goes to a message line. New events and changed settings arrive by
 * signal and update the lists at once. A timer also calls refresh(), which catches what no signal
 * here announces, such as the address callback naming another sensor. The lines over the plot are
 * a separate widget that reads the same alarms and address when it paints, so refresh() only has
 * to ask it to repaint. The alarms are held by reference and must outlive the panel.
 */
#include "app/alarmpanel.h"

#include "app/trendplots.h"
#include "base/places.h"
#include "readings/reading.h"

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tilt {

using namespace tilt::monitor;

namespace {

// Bounds how long a switch to another sensor can go unseen, since only the timer notices it: half
// a second at most while the event loop runs.
constexpr int kRefreshMs = 500;

QString deg(double v)
{
    return QString::number(v, 'f', 3) + QStringLiteral("°");
}

QString eventText(const AlarmEvent &e)
{
    const QString kind = e.kind == EventKind::Raised ? QStringLiteral("发生") : e.kind == EventKind::Cleared ? QStringLiteral("解除")
                                                                                                         : QStringLiteral("确认");
    // One arg() call with all five strings fills the markers in a single pass, so a percent sign
    // inside a sensor or rule text is not taken for a marker.
    QString t = QStringLiteral("%1  %2  %3 %4 %5").arg(e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), e.sensor.text(),
                                                       stateCaption(e.level), e.rule, kind);
    // An acknowledgement has no figures to show. For the "silence" rule the threshold is a time in
    // seconds and the value is left out; for other rules both are angles, so a value of 1.25
    // against a threshold of 1 ends the row with "1.250° / 1.000°".
    if (e.kind != EventKind::Acknowledged)
        t += e.rule == QLatin1String("silence") ? QStringLiteral("  %1 秒").arg(e.threshold, 0, 'g', 4)
                                                : QStringLiteral("  %1 / %2").arg(deg(e.value), deg(e.threshold));
    return t;
}

// The levels of the sensor talked to, over the time plot, dashed in the level's colour: on the
// angles as measured at the reference plus and minus each level of ΔX and ΔY, with the reference
// dotted; on the change, at plus and minus each level and, on the resultant's panel, at its levels.
class LevelLines : public QWidget {
public:
    // Being a child of the plot, the overlay is drawn on top of it and deleted with it. The plot
    // therefore has to live as long as the panel can still refresh.
    LevelLines(const ConsoleAlarms &alarms, std::function<std::uint8_t()> address, TimePlot *plot)
        : QWidget(plot), m_alarms(alarms), m_address(std::move(address)), m_plot(plot)
    {
        // Without this the overlay would take the mouse events meant for the plot beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        // No layout manages the overlay, so it watches the plot's events to keep the same size.
        plot->installEventFilter(this);
        setGeometry(plot->rect());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_plot && event->type() == QEvent::Resize)
            setGeometry(m_plot->rect());
        // False lets the plot go on to handle its own events, the resize included.
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        // The address is asked for at each paint, so the lines follow a change of sensor. A sensor
        // without a configuration gets no lines.
        const SensorKey key = m_alarms.keyFor(m_address());
        const SensorConfig *config = m_alarms.monitor().config(key);
        if (!config)
            return;
        QPainter p(this);
        const bool change = m_plot->view() == TrendView::Change;
        // Indexed by panel number, so the order must match the plot's panels, and the plot may
        // have no more than these three.
        static constexpr Quantity kShown[] = {Quantity::X, Quantity::Y, Quantity::Tilt};
        for (int panel = 0; panel < m_plot->panelCount(); ++panel) {
            const QRect rect = m_plot->panelRect(panel);
            // The change view already plots differences, so its levels stand around 0. On measured
            // angles they stand around the reference: with X at 0.5 and a level of 2, the lines
            // are at 2.5 and -1.5. Without a reference they stand around 0 there too.
            double ref = 0;
            if (!change && config->reference)
                ref = panel == 0 ? config->reference->x : config->reference->y;
            auto line = [&](double degrees, const QColor &colour, Qt::PenStyle style) {
                const int y = m_plot->yAt(panel, degrees);
                // A level outside the panel's visible range is skipped, or its line would run
                // through a neighbouring panel or the labels.
                if (y < rect.top() || y > rect.bottom())
                    return;
                p.setPen(QPen(colour, 1, style));
                p.drawLine(rect.left(), y, rect.right(), y);
            };
            if (config->reference && panel < 2)
                line(ref, palette().color(QPalette::WindowText), Qt::DotLine);
            for (const Rule &r : config->rules) {
                if (r.kind != RuleKind::Level || r.quantity != kShown[panel])
                    continue;
                const QColor colour = AlarmPanel::stateColour(r.state());
                line(ref + r.level, colour, Qt::DashLine);
                // X and Y can pass a level in either direction, so they get a mirrored line; the
                // resultant is a size and has only the upper one.
                if (r.quantity != Quantity::Tilt)
                    line(ref - r.level, colour, Qt::DashLine);
            }
        }
    }

private:
    const ConsoleAlarms &m_alarms;
    std::function<std::uint8_t()> m_address;
    TimePlot *m_plot;
};

} // namespace

// Shared by the state header, the raised events and the level lines, so that one state has one
// colour throughout.
QColor AlarmPanel::stateColour(State state)
{
    switch (state) {
    case State::Normal: return QColor(0, 128, 0);
    case State::Warning: return QColor(230, 140, 0);
    case State::Silent: return QColor(110, 110, 110);
    case State::Alarm: return QColor(200, 0, 0);
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets a
    // compiler warn when a new state is not handled.
    return {};
}

// The widgets are all created before the signals are connected and the first rows are added,
// because addEvent(), refreshHistory() and refresh() use them without null checks. Only the plot
// may be null; then there are no level lines.
AlarmPanel::AlarmPanel(ConsoleAlarms &alarms, std::function<std::uint8_t()> address, TimePlot *plot, QWidget *parent)
    : QWidget(parent), m_alarms(alarms), m_address(std::move(address)), m_plot(plot)
{
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    m_states = new QLabel(this);
    m_states->setTextFormat(Qt::RichText);
    m_change = new QLabel(this);
    grid->addWidget(m_states, 0, 0, 1, 2);
    grid->addWidget(m_change, 1, 0, 1, 2);

    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("最近"), this));
    m_span = new QSpinBox(this);
    // The upper end is the monitor's own limit, so the box cannot offer a longer span than that.
    m_span->setRange(1, int(AlarmMonitor::kMaxReferenceSpanS));
    m_span->setValue(10);
    m_span->setSuffix(QStringLiteral(" 秒"));
    controls->addWidget(m_span);
    auto *set = new QPushButton(QStringLiteral("设为基准"), this);
    controls->addWidget(set);
    m_x = new QDoubleSpinBox(this);
    m_y = new QDoubleSpinBox(this);
    for (QDoubleSpinBox *b : {m_x, m_y}) {
        b->setRange(-kSensorAngleLimitDeg, kSensorAngleLimitDeg);
        b->setDecimals(3);
        b->setSuffix(QStringLiteral("°"));
    }
    controls->addWidget(new QLabel(QStringLiteral("X"), this));
    controls->addWidget(m_x);
    controls->addWidget(new QLabel(QStringLiteral("Y"), this));
    controls->addWidget(m_y);
    auto *typed = new QPushButton(QStringLiteral("输入基准"), this);
    controls->addWidget(typed);
    auto *clear = new QPushButton(QStringLiteral("清除基准"), this);
    controls->addWidget(clear);
    auto *ack = new QPushButton(QStringLiteral("确认"), this);
    controls->addWidget(ack);
    auto *exportButton = new QPushButton(QStringLiteral("导出事件…"), this);
    controls->addWidget(exportButton);
    controls->addStretch(1);
    grid->addLayout(controls, 2, 0, 1, 2);

    m_events = new QListWidget(this);
    m_history = new QListWidget(this);
    // Three rows each at the least, above the scroll bar that long rows bring; the plots give
    // way first when the window is small, and the lists never grow past a few rows at theirs.
    for (QListWidget *list : {m_events, m_history}) {
        list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // A row as its entries are: digits and Chinese, whose font may have the taller lines.
        list->addItem(QStringLiteral("2027-01-04 10:00:00  设定 报警"));
        // The sample row exists only to be measured; the font's height is the fallback when the
        // hint is smaller.
        const int row = std::max(list->sizeHintForRow(0), list->fontMetrics().height());
        // takeItem() hands the item over to the caller, who must delete it.
        delete list->takeItem(0);
        // With rows of 20 pixels, a frame of 1 and a scroll bar of 15, the least height is 60 + 2
        // + 15 = 77 and the greatest stays 110. With rows of 30 they are 107 and 137, so the
        // maximum never falls below the minimum.
        const int least = 3 * row + 2 * list->frameWidth() + list->horizontalScrollBar()->sizeHint().height();
        list->setMinimumHeight(least);
        list->setMaximumHeight(std::max(110, least + row));
    }
    auto *eventsBox = new QVBoxLayout;
    eventsBox->addWidget(new QLabel(QStringLiteral("报警事件"), this));
    eventsBox->addWidget(m_events);
    auto *historyBox = new QVBoxLayout;
    historyBox->addWidget(new QLabel(QStringLiteral("基准记录"), this));
    historyBox->addWidget(m_history);
    grid->addLayout(eventsBox, 3, 0);
    grid->addLayout(historyBox, 3, 1);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    m_message = new QLabel(this);
    grid->addWidget(m_message, 4, 0, 1, 2);

    if (plot)
        m_lines = new LevelLines(m_alarms, m_address, plot);

    connect(set, &QPushButton::clicked, this, [this] {
        QString odd;
        const QString error = m_alarms.setReferenceFromRecent(m_address(), m_span->value(), &odd);
        // An error takes precedence over the remark in odd. Either one is shown in the failure
        // colour; the plain confirmation appears only when both are empty.
        setMessage(!error.isEmpty() ? error : !odd.isEmpty() ? odd : QStringLiteral("基准已设"), !error.isEmpty() || !odd.isEmpty());
    });
    // The reference handlers only report the result. Reloading the history list is left to the
    // settingsChanged connection below.
    connect(typed, &QPushButton::clicked, this, [this] {
        const QString error = m_alarms.setReferenceTyped(m_address(), m_x->value(), m_y->value());
        setMessage(error.isEmpty() ? QStringLiteral("基准已设") : error, !error.isEmpty());
    });
    connect(clear, &QPushButton::clicked, this, [this] {
        const QString error = m_alarms.clearReference(m_address());
        setMessage(error.isEmpty() ? QStringLiteral("基准已清除") : error, !error.isEmpty());
    });
    connect(ack, &QPushButton::clicked, this, [this] {
        // Goes through every sensor the monitor lists, not only the one talked to now, and then
        // refreshes at once instead of waiting for the timer.
        for (const SensorKey &key : m_alarms.monitor().sensors())
            m_alarms.acknowledge(key.address);
        refresh();
    });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        // The time in the suggested name is written with a dot, since Windows allows no colon in
        // file names.
        const QString suggested = pathIn(userFilesFolder(),
            QStringLiteral("报警事件 %1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"))));
        // The chooser is looked up at the click, so it can be set after construction; without one,
        // Qt's own file dialog is used.
        const QString path = m_choose ? m_choose(this, QStringLiteral("导出事件"), suggested, QStringLiteral("CSV (*.csv)"))
                                      : QFileDialog::getSaveFileName(this, QStringLiteral("导出事件"), suggested,
                                                                     QStringLiteral("CSV (*.csv)"));
        if (!path.isEmpty())
            exportEventsTo(path);
    });
    connect(&m_alarms, &ConsoleAlarms::eventOccurred, this, [this](const AlarmEvent &e) {
        addEvent(e);
        refresh();
    });
    connect(&m_alarms, &ConsoleAlarms::settingsChanged, this, [this] {
        refreshHistory();
        refresh();
    });
    // Events that came before the panel existed are listed here, through the same function as
    // later ones, so they get the same text, colours and row limit.
    for (const AlarmEvent &e : m_alarms.events())
        addEvent(e);
    refreshHistory();
    // Shown once, at construction; the next message of any kind replaces it.
    if (!m_alarms.settingsError().isEmpty())
        setMessage(QStringLiteral("监测设置文件有误（所说的未用，其余照用）：") + m_alarms.settingsError(), true);
    connect(&m_refresh, &QTimer::timeout, this, &AlarmPanel::refresh);
    m_refresh.start(kRefreshMs);
    refresh();
}

void AlarmPanel::addEvent(const AlarmEvent &e)
{
    m_events->addItem(eventText(e));
    // Only a raised event takes its level's colour. Cleared and acknowledged ones keep the normal
    // text colour, so that they do not read as standing alarms.
    if (QListWidgetItem *item = m_events->item(m_events->count() - 1))
        item->setForeground(e.kind == EventKind::Raised ? stateColour(e.level) : palette().color(QPalette::WindowText));
    // Row 2001 pushes out the oldest. This trims the list on screen only; the export works from
    // the events in ConsoleAlarms.
    while (m_events->count() > 2000)
        delete m_events->takeItem(0);
    m_events->scrollToBottom();
}

void AlarmPanel::refreshHistory()
{
    m_history->clear();
    // Noted before the lookup, so that a sensor without stored settings also counts as listed.
    // Otherwise refresh() would reload the empty list at every tick.
    m_historyFor = m_address();
    const auto it = m_alarms.settings().sensors.find(m_alarms.keyFor(m_address()));
    if (it == m_alarms.settings().sensors.end())
        return;
    // Walked backwards to put the last entry of the history at the top.
    for (auto e = it->second.history.rbegin(); e != it->second.history.rend(); ++e) {
        QString t = e->time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss  "));
        if (!e->set)
            t += QStringLiteral("清除");
        else
            t += (e->typed ? QStringLiteral("输入 ") : QStringLiteral("设定 ")) + QStringLiteral("X %1 Y %2").arg(deg(e->angles.x), deg(e->angles.y));
        // Only a reference measured from readings has a count and a spread. The count fills %1,
        // and the two-string arg() then fills the lowest markers left, %2 and %3.
        if (e->set && !e->typed)
            t += QStringLiteral("  %1 个读数，离散 %2 / %3").arg(e->count).arg(deg(e->spreadX), deg(e->spreadY));
        t += QStringLiteral("  %1@%2 (%3)").arg(e->account, e->host, e->program);
        m_history->addItem(t);
    }
}

// The plain-text counterpart of the coloured spans in refresh(). The wording stands in both
// places, so a change to one needs the same change in the other.
QString stateText(const AlarmMonitor::Status &s)
{
    QString text = stateCaption(s.shown);
    if (s.unacknowledged)
        text += QStringLiteral(" (未确认)");
    if (s.live != s.shown)
        text += QStringLiteral("，现为 ") + stateCaption(s.live);
    return text;
}

QString changeText(const AlarmMonitor::Status &s)
{
    // Without a reading the other figures are not shown at all, rather than as zeros.
    if (!s.hasReading)
        return QStringLiteral("无读数");
    QString text = QStringLiteral("%1  ΔX %2  ΔY %3  合成 %4")
                       .arg(s.reference ? QStringLiteral("相对基准 X %1 Y %2").arg(deg(s.reference->x), deg(s.reference->y))
                                        : QStringLiteral("未设基准（按测量值）"),
                            deg(s.change.dx), deg(s.change.dy), deg(s.change.tilt));
    // A resultant that shows as 0.000° points nowhere.
    if (std::abs(s.change.tilt) >= 0.0005)
        text += QStringLiteral("  方向 ") + QString::number(s.change.direction, 'f', 1) + QStringLiteral("°");
    return text;
}

void AlarmPanel::refresh()
{
    QStringList html;
    // Rebuilt together with the coloured text, so headerLines() matches the header as of the last
    // refresh.
    m_header.clear();
    for (const SensorKey &key : m_alarms.monitor().sensors()) {
        const AlarmMonitor::Status s = m_alarms.monitor().status(key);
        m_header << key.text() + u' ' + stateText(s);
        // In the colour of the state shown, the state that stands now beside it in its own.
        QString line = QStringLiteral("<span style=\"background:%1;color:white\">&nbsp;%2&nbsp;</span>")
                           .arg(stateColour(s.shown).name(),
                                (key.text() + u' ' + stateCaption(s.shown) + (s.unacknowledged ? QStringLiteral(" (未确认)") : QString()))
                                    .toHtmlEscaped());
        if (s.live != s.shown)
            line += QStringLiteral("，现为 <span style=\"background:%1;color:white\">&nbsp;%2&nbsp;</span>")
                        .arg(stateColour(s.live).name(), stateCaption(s.live).toHtmlEscaped());
        html << line;
    }
    const QString states = html.isEmpty() ? QStringLiteral("尚无读数") : html.join(QStringLiteral("&nbsp; "));
    // Setting the text again would make the label lay out its rich text at every tick, so it is
    // touched only when something changed. The change label below is treated alike.
    if (m_states->text() != states)
        m_states->setText(states);

    // Qualified because the member changeText() hides the free function of the same name inside
    // the class.
    const QString change = tilt::changeText(m_alarms.monitor().status(m_alarms.keyFor(m_address())));
    if (m_change->text() != change)
        m_change->setText(change);
    if (m_lines)
        m_lines->update();
    // Reloads only on a change of address; clearing and refilling the list at each tick would
    // throw away the user's scroll position.
    if (m_address() != m_historyFor)
        refreshHistory();
}

void AlarmPanel::exportEventsTo(const QString &path)
{
    QString error;
    // The path is filled in last, so a "%1" in a folder or file name stays as it is.
    if (m_alarms.exportEvents(path, &error))
        setMessage(QStringLiteral("已导出 %1 个事件到 %2").arg(m_alarms.events().size()).arg(QDir::toNativeSeparators(path)), false);
    else
        setMessage(QStringLiteral("导出失败：%1").arg(error), true);
}

void AlarmPanel::setMessage(const QString &text, bool failure)
{
    m_message->setText(text);
    QPalette p = m_message->palette();
    // The normal colour is taken from the panel's palette, not the label's, which may still be red
    // from an earlier failure.
    p.setColor(QPalette::WindowText, failure ? QColor(200, 0, 0) : palette().color(QPalette::WindowText));
    m_message->setPalette(p);
}

// Asks the monitor directly, so it can be ahead of the header, which waits for the next refresh.
QStringList AlarmPanel::stateLines() const
{
    QStringList lines;
    for (const SensorKey &key : m_alarms.monitor().sensors())
        lines << key.text() + u' ' + stateCaption(m_alarms.monitor().status(key).shown);
    return lines;
}

// Reads back the label, so the text is as old as the last refresh.
QString AlarmPanel::changeText() const
{
    return m_change->text();
}

QString AlarmPanel::message() const
{
    return m_message->text();
}

int AlarmPanel::eventRows() const
{
    return m_events->count();
}

QString AlarmPanel::eventRow(int row) const
{
    const QListWidgetItem *item = m_events->item(row);
    // item() gives null for a row out of range, which becomes an empty string here.
    return item ? item->text() : QString();
}

// Searches nested children too and compares the whole caption, including the ellipsis of 导出事件….
// The result is null when no button matches.
QPushButton *AlarmPanel::button(const QString &caption) const
{
    for (QPushButton *b : findChildren<QPushButton *>())
        if (b->text() == caption)
            return b;
    return nullptr;
}

} // namespace tilt
