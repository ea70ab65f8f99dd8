#include "app/mainwindow.h"

#include "app/alarmpanel.h"
#include "app/notifier.h"
#include "monitor/monitorsettings.h"

#include "app/layout.h"
#include "app/valuelabel.h"
#include "app/windowclass.h"
#include "app/x11title.h"
#include "base/places.h"
#include "serial/portmap.h"
#include "app/trendwindow.h"
#include "app/windowplacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace tilt {

// A filled circle with a thin black rim, its fill the port state's colour.
class Indicator : public QWidget {
public:
    using QWidget::QWidget;

    void setColour(const QColor &c)
    {
        if (c == m_colour)
            return;
        m_colour = c;
        update();
    }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(m_colour);
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    QColor m_colour;
};

namespace {

QString buttonStyle(const QColor &bg)
{
    // Flat, so that the button face is exactly the designed colour.
    const QString face = bg.name();
    return QStringLiteral(
               "QPushButton { background-color: %1; color: black; border: 1px solid #6e6e6e;"
               " border-radius: 0px; padding: 0px; }"
               "QPushButton:hover { border: 1px solid #2a6fb0; }"
               "QPushButton:focus { border: 2px solid #1a1a1a; }"
               "QPushButton:pressed { background-color: %2; border: 2px inset #3a3a3a; }"
               "QPushButton:disabled { color: #8c8c8c; border: 1px solid #a8a8a8; }")
        .arg(face, bg.darker(115).name());
}

void setBackground(QWidget *w, const QColor &c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

} // namespace

Vestrana::Vestrana(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                          | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint),
      m_console(defaultLogFolder()),
      m_alarms(defaultLogFolder(), monitor::MonitorFile::defaultPath())
{
    setObjectName(QStringLiteral("Vestrana"));
    setWindowIcon(consoleIcon());
    setFixedSize(twipsToPixels(kClientWidthTwips), twipsToPixels(kClientHeightTwips));
    setFont(designFont(FontKind::System));
    build();
    applyTabOrder();
    render();
    bind();
}

Vestrana::~Vestrana()
{
    // The outputs go before the console that owns the path.
    m_console.readingPath().removeOutput(m_alarms);
    m_console.readingPath().removeOutput(m_trendFeed);
}

void Vestrana::build()
{
    for (const ControlSpec &control : layoutTable()) {
        const QString name = QString::fromLatin1(control.name.data(), qsizetype(control.name.size()));
        QWidget *w = nullptr;
        switch (control.kind) {
        case ControlKind::Label: {
            auto *l = new ValueLabel(designedText(control), this);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            l->setTextFormat(Qt::PlainText);
            w = l;
            break;
        }
        case ControlKind::TextBox: {
            auto *e = new QLineEdit(designedText(control), this);
            e->setMaxLength(255);
            w = e;
            break;
        }
        case ControlKind::Button: {
            auto *b = new QPushButton(designedText(control), this);
            // A button that has the focus answers Enter as well as the space bar.
            b->setAutoDefault(true);
            b->setStyleSheet(buttonStyle(toColor(control.background, palette())));
            w = b;
            break;
        }
        case ControlKind::Circle:
            w = new Indicator(this);
            break;
        }
        w->setObjectName(name);
        w->setGeometry(twipsToPixels(control.left), twipsToPixels(control.top),
                       twipsToPixels(control.width), twipsToPixels(control.height));
        w->setFont(designFont(control.font));
        w->setEnabled(designedEnabled(control));
        if (control.kind == ControlKind::Label) {
            w->setFocusPolicy(Qt::NoFocus);
            // A font whose line is taller than its label (the 18-point date in a CJK face with
            // generous line spacing) is centred, so that its glyphs stay inside the label.
            if (QFontMetrics(w->font()).height() > w->height())
                static_cast<QLabel *>(w)->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            if (control.background != kDefaultBackground)
                setBackground(w, toColor(control.background, palette()));
        }
        m_controls.insert(name, w);
    }
    m_text1 = qobject_cast<QLineEdit *>(m_controls.value(QStringLiteral("Text1")));
    m_text2 = qobject_cast<QLineEdit *>(m_controls.value(QStringLiteral("Text2")));
    m_portButton = qobject_cast<QPushButton *>(m_controls.value(QStringLiteral("Command1")));
    m_indicator = static_cast<Indicator *>(m_controls.value(QStringLiteral("Shape1")));
}

void Vestrana::applyTabOrder()
{
    QWidget *previous = nullptr;
    for (std::string_view name : tabOrder()) {
        QWidget *w = m_controls.value(QString::fromLatin1(name.data(), qsizetype(name.size())));
        if (!w)
            continue;
        w->setFocusPolicy(Qt::StrongFocus);
        if (previous)
            setTabOrder(previous, w);
        previous = w;
    }
    // Controls outside the order (the disabled buttons) take no focus.
    for (QWidget *w : std::as_const(m_controls)) {
        if (w->focusPolicy() != Qt::NoFocus && !w->isEnabled())
            w->setFocusPolicy(Qt::NoFocus);
    }
}

void Vestrana::bind()
{
    for (const ControlSpec &control : layoutTable()) {
        if (control.kind != ControlKind::Button)
            continue;
        auto *b = static_cast<QPushButton *>(m_controls.value(
            QString::fromLatin1(control.name.data(), qsizetype(control.name.size()))));
        const std::string_view name = control.name;
        if (name == "Command1") {
            connect(b, &QPushButton::clicked, this, [this] { m_console.togglePort(m_text1->text()); });
        } else if (name == "WJ_baocun") {
            connect(b, &QPushButton::clicked, this, [this] { m_console.markKeep(); });
        } else if (name == "jieshu") {
            connect(b, &QPushButton::clicked, this, [this] { m_console.finishLog(); });
        } else {
            // Every row of the command table, the disabled ones included; "写入参数" and
            // "读出参数" are not commands and do nothing.
            connect(b, &QPushButton::clicked, this, [this, name] {
                m_console.click(name, m_text2->text());
                if (m_console.link().isOpen())
                    m_alarms.commandSent(name, m_console.state().deviceAddress);
            });
        }
    }
    connect(&m_console, &Console::viewChanged, this, &Vestrana::render);
    // Every block the console reads reaches the trend store and then the alarm rules through the
    // console's reading path, in the order read; a raised alarm finds its reading in the store.
    m_console.readingPath().addOutput(m_trendFeed);
    m_console.readingPath().addOutput(m_alarms);
    connect(&m_trendFeed, &TrendFeed::changed, this, [this] {
        if (m_trend)
            m_trend->readingArrived();
    });
    connect(&m_console, &Console::portOpened, this,
            [this](int number) { m_alarms.setLine(lineName(number)); });
    connect(&m_alarms, &ConsoleAlarms::eventOccurred, this, [this](const monitor::AlarmEvent &e) {
        if (e.kind == monitor::EventKind::Raised)
            alarmRaised(e);
    });
    // F2 wherever the focus is in this window; a shortcut, so no button sees the key.
    auto *f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
    f2->setContext(Qt::WindowShortcut);
    connect(f2, &QShortcut::activated, this, &Vestrana::openTrendWindow);
    connect(&m_console, &Console::quitRequested, this, &QWidget::close);
    connect(&m_console, &Console::told, this, [this](const QString &text, bool atEnd) {
        if (m_teller)
            m_teller(text, atEnd);
    });
}

void Vestrana::tellInBoxes()
{
    m_teller = [this](const QString &text, bool atEnd) {
        const QString title = windowTitle().isEmpty() ? QCoreApplication::applicationName() : windowTitle();
        if (atEnd) {
            QMessageBox::information(this, title, text);
            return;
        }
        // Once the console's window is up (the start-up tells before it is shown); the
        // console goes on meanwhile.
        QTimer::singleShot(0, this, [this, title, text] {
            auto *box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::NonModal);
            box->show();
        });
    };
}

QLabel *Vestrana::label(const char *name) const
{
    return static_cast<QLabel *>(m_controls.value(QLatin1String(name)));
}

void Vestrana::render()
{
    const ConsoleView &v = m_console.view();
    if (windowTitle() != v.caption) {
        setWindowTitle(v.caption);
        keepEmptyTitle(this);
    }
    if (m_trend)
        m_trend->setCaption(v.caption);
    const std::pair<const char *, const QString *> texts[] = {
        {"Label1", &v.hexDump}, {"Label2", &v.xRaw},    {"Label3", &v.yRaw},
        {"Label4", &v.xAngle},  {"Label5", &v.yAngle},  {"Label7", &v.address},
        {"Label8", &v.verdict}, {"Label22", &v.message},
    };
    for (const auto &[name, text] : texts) {
        QLabel *l = label(name);
        if (l->text() != *text)
            l->setText(*text);
    }
    if (m_portButton->text() != v.portButton)
        m_portButton->setText(v.portButton);
    m_indicator->setColour(toColor(v.indicator, palette()));
    QLabel *light = label("Label6");
    const QColor activity = toColor(v.activity, palette());
    if (light->palette().color(QPalette::Window) != activity)
        setBackground(light, activity);
}

void Vestrana::startUp()
{
    // recordNo starts at 1 with the log itself.
    m_text2->setText(QStringLiteral("2"));
    m_console.loadCaption();
    m_console.createLog();
    m_console.setAddressFromText(m_text2->text());
    m_console.openAtStart();
    render();
    // Edits of the port number count from here on: filling the box by design is not one.
    connect(m_text1, &QLineEdit::textChanged, this, [this] { m_console.portNumberEdited(); });
    if (QWidget *first = m_controls.value(QStringLiteral("WJ_baocun")))
        first->setFocus(Qt::OtherFocusReason);
    // Once the window is up and before any output was asked for.
    QTimer::singleShot(0, this, &Vestrana::prepareTrendWindow);
}

QPoint Vestrana::designedCentre(const QString &name) const
{
    const QWidget *w = m_controls.value(name);
    return w ? w->geometry().center() : QPoint();
}

void Vestrana::showEvent(QShowEvent *event)
{
    // The window system's window exists from here on, and it came with Qt's title.
    keepEmptyTitle(this);
    QWidget::showEvent(event);
}

void Vestrana::closeEvent(QCloseEvent *event)
{
    m_console.closeBox();
    if (m_trend)
        m_trend->close();
    event->accept();
    // The program ends with this window, whatever else is still open (a view of kept files).
    QCoreApplication::quit();
}

void Vestrana::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    menu.addAction(QStringLiteral("趋势图 (F2)"), this, &Vestrana::openTrendWindow);
    menu.exec(event->globalPos());
}

void Vestrana::prepareTrendWindow()
{
    if (m_trend)
        return;
    m_trend = std::make_unique<TrendWindow>(m_readings);
    m_trend->setCaption(m_console.view().caption);
    m_trend->setRecordsSource([this] {
        const MeasurementLog &log = m_console.log();
        return std::pair(log.writtenRecords(), log.waitingRecords());
    });
    m_trend->setKeepClear([this] {
        TrendWindow::KeepClear clear{frameGeometry(), {}};
        // Every control of the layout: the buttons and boxes, and the readings shown.
        for (const QWidget *w : std::as_const(m_controls))
            clear.controls.append(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
        return clear;
    });
    m_trend->winId();
    // The trend window belongs to the console's desktop entry as the main window does.
    setX11WindowClass(*m_trend, QGuiApplication::desktopFileName().toUtf8());
    // The settings as last read (every set and clear of a reference reads them again): they
    // know a sensor's reference before its first reading.
    m_trend->setChangeBasis([this] {
        const monitor::SensorConfig config = m_alarms.settings().configFor(m_alarms.keyFor(m_console.state().deviceAddress));
        return ChangeBasis{config.reference, config.resultant};
    });
    m_alarmPanel = new AlarmPanel(m_alarms, [this] { return m_console.state().deviceAddress; }, m_trend->timePlot());
    // Shown from the start where the monitoring file names a sensor (or is damaged).
    const bool watching = !m_alarms.settings().sensors.empty() || !m_alarms.settingsError().isEmpty();
    m_alarmToggle = m_trend->addPanel(m_alarmPanel, QStringLiteral("报警与基准"), watching);
    m_trend->plotArea()->grab();
}

void Vestrana::alarmRaised(const monitor::AlarmEvent &e)
{
    prepareTrendWindow();
    // The alarm asks for attention and leaves the console's controls reachable: a hidden or
    // minimized trend window comes up without taking the focus, where it covers none of them
    // (or, on a screen without room, with the console kept above it); one on the screen stays
    // where it is in the stack and is marked (urgent on X11, flashing on Windows).
    if (m_trend->isHidden() || m_trend->isMinimized()) {
        m_trend->setAttribute(Qt::WA_ShowWithoutActivating, true);
        showTrendWindow();
        m_trend->setAttribute(Qt::WA_ShowWithoutActivating, false);
        if (controlsCovered(m_trend->frameGeometry(), m_trend->keepClear().controls) > 0)
            raise();
    }
    m_alarmToggle->setChecked(true);
    QApplication::alert(m_trend.get());
    QApplication::beep();
    const QString what = e.rule == QLatin1String("silence")
        ? QStringLiteral("%1 秒无完好读数").arg(e.threshold, 0, 'g', 4)
        : QStringLiteral("%1 = %2°，限值 %3°").arg(e.rule).arg(e.value, 0, 'f', 3).arg(e.threshold, 0, 'f', 3);
    notifyDesktop(QStringLiteral("%1 %2").arg(e.sensor.text(), monitor::stateCaption(e.level)), what);
}

void Vestrana::showTrendWindow()
{
    // A minimized window is shown again as it was before (F2 as well as an alarm).
    if (m_trend->isMinimized())
        m_trend->setWindowState(m_trend->windowState() & ~Qt::WindowMinimized);
    m_trend->show();
}

void Vestrana::openTrendWindow()
{
    prepareTrendWindow();
    showTrendWindow();
    m_trend->raise();
    m_trend->activateWindow();
}

QIcon consoleIcon()
{
    // Sixteen-colour palette entries only: black, navy, teal, silver, white, red, yellow.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(0, 0, 0), 1));
    p.setBrush(QColor(0, 0, 128));
    p.drawEllipse(1, 1, 29, 29);
    p.setBrush(QColor(192, 192, 192));
    p.drawEllipse(5, 5, 21, 21);
    // The tilted plate.
    p.setPen(QPen(QColor(0, 128, 128), 3));
    p.drawLine(7, 20, 25, 12);
    // The bubble, off centre.
    p.setPen(QPen(QColor(0, 0, 0), 1));
    p.setBrush(QColor(255, 255, 0));
    p.drawEllipse(17, 8, 6, 6);
    p.setBrush(QColor(255, 0, 0));
    p.drawEllipse(14, 14, 3, 3);
    p.end();
    return QIcon(pm);
}

void installFontSubstitutions()
{
    QFont::insertSubstitutions(QString::fromUtf16(kSongFamily),
                               {QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("AR PL UMing CN")});
}

} // namespace tilt
