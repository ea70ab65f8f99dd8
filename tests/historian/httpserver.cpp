/*
 * Collects what each connection sends until a request is whole, records it, and answers it with
 * the next queued answer or a plain 204. All of it runs from socket signals, so a test has to keep
 * its event loop turning while it waits for a request. Requests and the statuses given to them are
 * kept in two lists with matching indexes, from which the accepted bodies are picked afterwards.
 */
#include "tests/historian/httpserver.h"

namespace tilt::test {

HttpServer::HttpServer()
{
    // Port 0 lets the system choose a free port, which port() then reports.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onReadable(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                m_buffers.remove(s);
                s->deleteLater();
            });
        }
    });
}

void HttpServer::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may bring several requests or only part of one. Nothing is removed from the buffer
    // until headers and body are there, so a partial request is parsed afresh at the next read.
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        HttpRequest r;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // The 4 is the blank line "\r\n\r\n" that ends the headers; without a Content-Length the
        // body counts as empty.
        if (buffer.size() < end + 4 + length)
            return;
        r.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        Answer a;
        if (!m_answers.empty()) {
            a = m_answers.front();
            m_answers.pop_front();
        }
        m_requests.append(r);
        m_statuses.append(a.status);
        QByteArray response = "HTTP/1.1 " + QByteArray::number(a.status) + (a.status == 204 ? " No Content" : " Answer");
        response += "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(a.body.size());
        response += "\r\n\r\n" + a.body;
        socket->write(response);
    }
}

QByteArray HttpServer::acceptedBodies() const
{
    QByteArray out;
    for (qsizetype i = 0; i < m_requests.size(); ++i) {
        if (m_statuses[i] < 200 || m_statuses[i] >= 300)
            continue;
        const HttpRequest &r = m_requests[i];
        out += r.header("Content-Encoding") == "gzip" ? gunzip(r.body) : r.body;
    }
    return out;
}

} // namespace tilt::test
