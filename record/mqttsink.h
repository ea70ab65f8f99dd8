#pragma once

#include "base/outputengine.h"
#include "pipeline/readingoutput.h"
#include "readings/reading.h"
#include "record/options.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace tilt::record {

// Every reading as a JSON message, handed to a broker through libmosquitto, as an output of the
// output engine (base/outputengine.h): the engine holds the readings, serves them on its thread,
// tries again with its back-off (0.5 s growing to 5 s) while the broker is away, drops the
// newest beyond the queue limit and counts them all; this class is the broker's part. Only the
// engine's thread calls libmosquitto while the output runs: it connects (again, after a loss),
// keeps the connection between readings, and hands a batch over a window at a time (kWindow
// messages at most in libmosquitto's hands, so that its 16-bit message ids never repeat among
// them), until the broker has acknowledged each. A reading counts as written once the broker
// acknowledged it (QoS 1 and 2; QoS 0: once it went out on the socket). Its TCP handshake never
// holds the end: a broker that leaves it unanswered (a firewall that drops packets) counts as
// not reachable after 10 s, and the end's wait ends it at once. Only the lookup of the broker's
// name blocks.
//
// Readings wait while the broker is away and go out in order once it is back: those in
// libmosquitto's hands at the loss with QoS 1 and 2 are sent again by libmosquitto at the
// reconnect, those with QoS 0 that had not gone out are handed over again.
//
// The retained status topic says "online" after every connect and "offline" at the end, and
// the broker says "offline" as the will when the connection is lost without a goodbye.
class MqttSink : public ReadingOutput {
public:
    // Notes for the operator (a broker refused, lost, back) are handed to `note`, on the
    // engine's thread; without one they go to stderr.
    using NoteFn = std::function<void(const QString &)>;
    explicit MqttSink(const MqttOptions &options, NoteFn note = {});
    ~MqttSink() override;
    MqttSink(const MqttSink &) = delete;
    MqttSink &operator=(const MqttSink &) = delete;

    // Sets up the client and starts connecting. A broker that cannot be reached is no error:
    // readings wait until it can. False with `error` when the client cannot be set up (TLS
    // files refused, say).
    bool start(QString *error);

    // The reading's message on <prefix>/<address>/reading. Never waits on I/O.
    void publish(const Reading &reading, qint64 seq);

    // As an output of the reading path: take() publishes with the reading's seq; finish()
    // delivers what waits for up to `waitMs` (the end's problem line says what it could not),
    // then says "offline" and disconnects within a second.
    QString name() const override { return QStringLiteral("mqtt"); }
    void take(const Reading &reading) override { publish(reading, reading.seq); }
    OutputCounts counts() const override;
    void finish(int waitMs) override;

    // The broker accepted the connection and it stands.
    bool connected() const;
    // The connections the broker accepted so far.
    qint64 connects() const;

    QString brokerName() const;

    static QByteArray message(const Reading &reading, qint64 seq);

    // A sensor's alarm state, retained on <prefix>/<address>/alarm. Never waits on I/O. It is
    // no reading: the counts do not count it. Every sensor's latest state goes at every
    // connect; while the broker is away only the latest state of each address waits.
    void publishAlarm(std::uint8_t address, const QByteArray &payload);

    // The most messages in libmosquitto's hands at once.
    static constexpr qsizetype kWindow = 100;

    // For tests: the engine's thread waits at the gate before each hand-over to libmosquitto
    // while it is closed, as if the hand-over took that long. Open (the default) waits for
    // nothing.
    void setHandOverGateForTesting(bool open);
    // For tests: how many hand-overs the engine's thread has begun.
    qint64 handOversForTesting() const;
    // For tests: how many connections have been tried and have ended or failed.
    qint64 attemptsForTesting() const;
    // For tests, before start(): how long an unanswered TCP handshake is waited for.
    void setConnectTimeoutForTesting(int ms);

    // One message as the engine holds it.
    struct Message {
        QByteArray topic;
        QByteArray payload;
    };

private:
    class Client;
    std::unique_ptr<Client> m_client;
    std::unique_ptr<OutputEngine<Message>> m_engine;
};

} // namespace tilt::record
