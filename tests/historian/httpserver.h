#pragma once

#include "tests/historian/influxfixture.h"

#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>

namespace tilt::test {

// A small HTTP/1.1 server on a free loopback port for a test's own: it keeps every request
// whole and answers each with the next of the answers queued (204 once they run out).
class HttpServer {
public:
    struct Answer {
        int status = 204;
        QByteArray body;
    };

    HttpServer();
    int port() const { return m_server.serverPort(); }
    void queue(const Answer &answer) { m_answers.push_back(answer); }
    const QList<HttpRequest> &requests() const { return m_requests; }
    // The request bodies that were answered 2xx, unpacked when gzip, joined.
    QByteArray acceptedBodies() const;

private:
    void onReadable(QTcpSocket *socket);

    std::deque<Answer> m_answers;
    QList<HttpRequest> m_requests;
    QList<int> m_statuses;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    // Last: its sockets, which use the members above, go first.
    QTcpServer m_server;
};

} // namespace tilt::test
