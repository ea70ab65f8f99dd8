#pragma once

#include <QString>

namespace tilt::record {

// Waits for a socket and for a wake-up from another thread at once: the thread that serves a
// connection sleeps in wait() until the socket is ready, signal() is called or the time is up.
// signal() never blocks, from any thread, however often it is called.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    void signal();

    struct Ready {
        bool readable = false;
        bool writable = false;
    };
    // Until `socket` can be read (or written, with `wantWrite`), a signal() since the last
    // wait, or `timeoutMs`. A signal is taken by the wait it ends.
    Ready wait(int socket, bool wantWrite, int timeoutMs);

private:
    // A pipe's two ends; on Windows m_event is the event that signal() sets.
    int m_read = -1;
    int m_write = -1;
    void *m_event = nullptr;
};

// Why the connect of `socket` failed, once a wait found it ready; empty when it was made. A
// connection that the peer has reset since (a TLS peer's answer to a plain one) was made: what
// became of it is for the reads to find.
QString connectFailure(int socket);

} // namespace tilt::record
