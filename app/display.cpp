/*
 * Holds Qt's messages back while QApplication is being built. The constructor installs
 * holdMessage(), which queues them in g_held; done() puts the former handler back and replays the
 * queue in order. A fatal message instead prints one line and ends the process. The queue is
 * shared by the whole file and marks an active guard, so two guards must not overlap.
 */
#include "app/display.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace tilt {

namespace {

// Set while QApplication is being built.
struct HeldMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
QList<HeldMessage> *g_held = nullptr;
QtMessageHandler g_previous = nullptr;

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        // The last complaint names the cause (the display, the plugin); Qt's fatal text says
        // only that no platform could be started.
        QString cause = g_held && !g_held->isEmpty() ? g_held->constLast().text : text;
        cause = cause.section(QLatin1Char('\n'), 0, 0).trimmed();
        std::fprintf(stderr, "tilt-console: the window system cannot be started (%s)\n", qPrintable(cause));
        std::fflush(stderr);
        std::_Exit(1);
    }
    // The context's pointers need not outlive this call, so their strings are copied; a null
    // pointer becomes a null QByteArray, which done() turns back into a null pointer.
    g_held->append({type, QByteArray(context.file), QByteArray(context.function), QByteArray(context.category),
                    context.line, text});
}

} // namespace

WindowSystemStart::WindowSystemStart()
{
    g_held = new QList<HeldMessage>;
    g_previous = qInstallMessageHandler(holdMessage);
}

WindowSystemStart::~WindowSystemStart()
{
    done();
}

void WindowSystemStart::done()
{
    // Already done: the destructor comes here again after an explicit done() and finds nothing
    // left to do.
    if (!g_held)
        return;
    qInstallMessageHandler(g_previous);
    QList<HeldMessage> held;
    held.swap(*g_held);
    delete g_held;
    g_held = nullptr;
    for (const HeldMessage &m : held) {
        const QMessageLogContext context(m.file.isNull() ? nullptr : m.file.constData(), m.line,
                                         m.function.isNull() ? nullptr : m.function.constData(),
                                         m.category.isNull() ? nullptr : m.category.constData());
        if (g_previous)
            g_previous(m.type, context, m.text);
        else
            qt_message_output(m.type, context, m.text);
    }
}

} // namespace tilt
