/*
 * Catches X11 close requests before Qt handles them and turns them into QWidget::close() calls.
 * takeCloseBoxes() looks up two atoms on Qt's own X connection and installs one filter that keeps
 * them; without such a connection it does nothing. The filter passes every event it does not
 * recognise on to Qt by returning false.
 */
#include "app/closebox.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace tilt {

namespace {

// Waits for the server's answer. The 0 asks for the atom to be created if it does not exist yet,
// so XCB_ATOM_NONE comes back only when there is no reply. The reply is allocated by xcb and must
// be freed here.
xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

class CloseBoxFilter : public QAbstractNativeEventFilter {
public:
    CloseBoxFilter(xcb_atom_t protocols, xcb_atom_t deleteWindow) : m_protocols(protocols), m_delete(deleteWindow) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit only marks an event sent by another client, as a window manager's message
        // is, so it is masked off before comparing.
        if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (m->format != 32 || m->type != m_protocols || m->data.data32[0] != m_delete)
            return false;
        if (const QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
            return false;
        const auto topLevels = QApplication::topLevelWidgets();
        for (QWidget *w : topLevels) {
            // internalWinId() is used because winId() would create a native window for widgets
            // that have none.
            if (w->internalWinId() != WId(m->window) || !w->isVisible())
                continue;
            // Closed once Qt has finished with the X events of this pass: the close may take
            // the window's native window away.
            QTimer::singleShot(0, w, [w] { w->close(); });
            // True keeps Qt from handling the same message as well.
            return true;
        }
        return false;
    }

private:
    xcb_atom_t m_protocols;
    xcb_atom_t m_delete;
};

} // namespace

void takeCloseBoxes()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *c = x11->connection();
    const xcb_atom_t protocols = internAtom(c, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internAtom(c, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE)
        return;
    // Lives as long as the program.
    static CloseBoxFilter filter(protocols, deleteWindow);
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

} // namespace tilt
