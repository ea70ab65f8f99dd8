#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/commandparser.h"
#include "sim/modbusslave.h"
#include "sim/options.h"
#include "sim/records.h"
#include "sim/sensormodel.h"
#include "sim/transmission.h"
#include "sim/usbdelivery.h"

namespace tilt::sim {

// The sensor on the master side of a pseudo-terminal: one thread, one poll loop, absolute
// deadlines for every byte so that a late wake-up does not push the rest of the run back.
class Simulator {
public:
    explicit Simulator(const SimOptions &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Makes the terminal (raw at once) and the link. Returns 0, or the exit code after the
    // message has gone to stderr.
    int open();
    const std::string &slavePath() const { return m_slavePath; }

    // Until `stop` is set (a signal caught while waiting, with `waitMask` in force), or the
    // port stayed closed for the idle time.
    void run(const volatile std::sig_atomic_t &stop, const sigset_t &waitMask);

    // Final stats, the link removed, the summary line.
    void finish();

private:
    struct Active {
        Transmission tx;
        std::size_t piece = 0;
        std::size_t written = 0;   // bytes of the current piece
        std::size_t marksDone = 0; // marks of the current piece already recorded
        std::int64_t startNs = 0;  // when the piece's first byte is due
        bool started = false;
    };

    double seconds(std::int64_t ns) const;
    void log(std::int64_t ns, const std::string &text) const;

    void lookAtLine(std::int64_t now);
    void readInput(std::int64_t now);
    void lineClosed(std::int64_t now);
    void discardStale();
    void hangUp(std::int64_t now);
    void onCommand(const SensorCommand &command, std::int64_t now);
    void onModbusRequest(const modbus::Request &request, std::int64_t now);
    struct Sensor;
    void answer(Sensor &sensor, Reply reply, bool wasStreaming, std::int64_t now);

    // One sensor on the line. The first is the one of the stats file.
    struct Sensor {
        SensorModel model;
        bool silent = false;
        std::optional<std::uint8_t> replyAddress;
        std::int64_t nextStreamNs = 0; // when its next frame of continuous output is due
    };

    std::int64_t gapNs(const SensorModel &model) const;
    std::int64_t periodNs(const SensorModel &model) const;
    // Frames the run may still send: --max-frames and --hangup-after both end the sending.
    std::optional<std::uint64_t> frameBudget() const;
    bool capReached() const;
    void planReply(Sensor &sensor, std::uint8_t command, std::int64_t now);
    MeasurementFrame frameOf(Sensor &sensor, std::uint8_t command, std::int64_t now);
    void planStream(std::int64_t now);

    void pump(std::int64_t now);
    void dropActive(std::int64_t now, const char *why);
    void dropQueue();
    void record(const Mark &mark, std::int64_t now);
    std::optional<std::int64_t> pumpDeadline(std::int64_t now) const;

    void writeStats(std::int64_t now, bool running);

    // Bytes onto the line: to the terminal, or into the USB adapter that holds them.
    ssize_t lineWrite(const std::uint8_t *bytes, std::size_t count, std::int64_t lineNs);
    void deliverUsb(std::int64_t now);

    SimOptions m_options;
    std::vector<Sensor> m_sensors;
    FaultPlanner m_faults;
    CommandParser m_parser;
    Counters m_counters;

    int m_master = -1;
    std::string m_slavePath;
    bool m_linkMade = false;
    int m_traceFd = -1;

    bool m_slaveOpen = false;
    bool m_everOpened = false;
    std::int64_t m_closedSinceNs = 0;
    bool m_idleOver = false;
    std::optional<std::int64_t> m_hangUpAtNs;

    std::int64_t m_startNs = 0;
    std::deque<Transmission> m_queue;
    std::optional<Active> m_active;
    std::int64_t m_lineFreeNs = 0;      // the last byte written has left the line
    std::uint64_t m_framesQueued = 0;   // frames planned and not yet sent or dropped
    bool m_burstDone = false;
    std::int64_t m_extraGapNs = 0;      // silence owed to the reply after a burst

    std::optional<UsbDelivery> m_usb;   // --usb-latency

    std::uint64_t m_traceSeq = 0;
    // --modbus: the requests off the line, the draws of their faults and their counts.
    std::optional<RequestFramer> m_rtu;
    Random m_rtuFaults{0};
    std::uint64_t m_rtuRequests = 0;
    std::uint64_t m_rtuExceptions = 0;
    std::uint64_t m_rtuUnanswered = 0;
    bool m_statsDirty = false;
    std::int64_t m_statsWrittenNs = 0;
};

} // namespace tilt::sim
