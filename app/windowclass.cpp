/*
 * Rewrites a window's WM_CLASS over Qt's own xcb connection: reads the property back, keeps its
 * first string and replaces the second.
 */
#include "app/windowclass.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <xcb/xcb.h>

namespace tilt {

void setX11WindowClass(QWidget &window, const QByteArray &className)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *c = x11->connection();
    const auto id = xcb_window_t(window.winId());

    // WM_CLASS is two strings, each ended by a NUL: instance, then class.
    QByteArray instance;
    // Waits for the server's answer; the length 256 counts 32-bit units, so at most 1024 bytes
    // come back.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (reply) {
        const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        instance = value.left(value.indexOf('\0'));
        // The caller owns the reply; value already holds its own copy.
        std::free(reply);
    }
    if (instance.isEmpty())
        instance = QCoreApplication::applicationName().toLocal8Bit();

    // size() counts both NULs: abc and Abcd give 3 + 1 + 4 + 1 = 9 bytes.
    const QByteArray value = instance + '\0' + className + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        quint32(value.size()), value.constData());
    xcb_flush(c);
}

} // namespace tilt
