#pragma once

#include "app/console.h"

#include <QHash>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tilt {

class Indicator;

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

    Console &console() { return m_console; }
    QWidget *control(const QString &name) const { return m_controls.value(name); }
    // The designed centre of a control in window coordinates.
    QPoint designedCentre(const QString &name) const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void build();
    void bind();
    void render();
    void applyTabOrder();
    QLabel *label(const char *name) const;

    Console m_console;
    QHash<QString, QWidget *> m_controls;
    QLineEdit *m_text1 = nullptr;
    QLineEdit *m_text2 = nullptr;
    QPushButton *m_portButton = nullptr;
    Indicator *m_indicator = nullptr;
};

// The console's 32 x 32 icon, drawn in sixteen colours: a level's bubble over a tilted plate.
QIcon consoleIcon();

// Makes "宋体" stand for the Chinese serif fonts this system has.
void installFontSubstitutions();

} // namespace tilt
