#pragma once

#include "base/outputcounts.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tilt {

// What a destination made of one try at the head of what its output holds.
struct WriteResult {
    qsizetype written = 0;  // taken off the head: in the file, sent, run
    qsizetype refused = 0;  // taken off the head: refused for good (counted as dropped, and apart)
    bool failed = false;    // it stopped at a failure: the rest is tried again after the back-off
    QString reason;         // the destination's words for the failure
    int retryMs = 0;        // a wait of the destination's own before the next try; 0: the back-off
    bool gone = false;      // the destination is gone for the run: what is held and what comes is dropped
    QString goneText;       // the line that says so
    QString note;           // a line for the user about the destination that is no failure
    // Of written and refused: items the write took from the destination's rescue file rather
    // than from `held` (one that it sends back first); they leave spilled.
    qsizetype fromRescue = 0;
    // Items of the rescue file lost for good (a file that cannot be read back): they leave
    // spilled for dropped.
    qsizetype lost = 0;
};

// What an output does with an item its bound cannot take.
enum class AtBound {
    DropNewest,   // the new item is dropped and counted
    SpillOldest,  // the oldest go to the destination's rescue file while writes fail; never dropped
    ReplaceOlder, // the new item takes the place of an older one it makes needless (see replaces())
};

// How an output holds and retries; its lines begin with its name and call its items so.
struct OutputPolicy {
    QString name;                        // "log", "csv"
    QString items = QStringLiteral("items"); // "records", "rows"
    QString verb = QStringLiteral("written to"); // what becomes of an item: "written to", "run by"
    qsizetype bound = 0;                 // the most items held; 0: no bound
    AtBound atBound = AtBound::DropNewest;
    int firstRetryMs = 1000;             // a failed write is tried again after this long,
    int lastRetryMs = 1000;              // twice as long each time up to this
    qsizetype batchItems = 5000;         // the most items handed to one write
    // New items wait up to this long to go out together (0: at once), or until batchItems wait.
    int gatherMs = 0;
    // With AtBound::SpillOldest: the oldest go to the rescue file this many at a time, once as
    // many are past the bound (a rescue file of whole segments).
    qsizetype spillItems = 1;
    // The end tries once more a destination whose writes fail; false: a peer that failed gets
    // none of the end's wait, and what it holds is spilled or counted at once.
    bool endTriesFailing = true;
    // The name of the engine's thread for the system's tools (at most 15 bytes); empty: the
    // program's.
    QByteArray threadName;
    // A destination with something of its own to keep between writes (a connection to a peer):
    // while nothing waits, its tend() is called this often, at once after poke(), and at the
    // next try's time while it fails. 0: never.
    int tendMs = 0;

    static OutputPolicy of(QString name, QString items, qsizetype bound, AtBound atBound)
    {
        OutputPolicy p;
        p.name = std::move(name);
        p.items = std::move(items);
        p.bound = bound;
        p.atBound = atBound;
        return p;
    }
};

// Names the calling thread for the system's tools (threadname_unix.cpp, threadname_win.cpp).
void nameThisThread(const QByteArray &name);

// The part of the engine that needs no item type: the counts, the lines, the back-off and the
// clock.
class OutputEngineBase {
public:
    OutputCounts counts() const;
    QString name() const { return m_policy.name; }

protected:
    using Clock = std::chrono::steady_clock;
    explicit OutputEngineBase(OutputPolicy policy) : m_policy(std::move(policy)) {}

    // Under m_mutex: a write's result taken into the counts and the lines; `where` names the
    // destination. The back-off grows with every failure in a row.
    void account(const WriteResult &r, const QString &where);
    QString boundText(const QString &where) const;
    QString endText(qint64 left, const QString &where) const;

    OutputPolicy m_policy;
    mutable std::mutex m_mutex;
    OutputCounts m_counts; // held is kept as m_queued + m_inWrite
    qint64 m_queued = 0;
    qint64 m_inWrite = 0;
    int m_retryMs = 0;
    Clock::time_point m_nextTry{};
    bool m_gone = false;
    bool m_boundSaid = false;
};

// One output's queue and the thread that serves it. take() hands an item over and never waits
// on I/O, nor on a lock held across I/O: the thread that reads the sensor calls it. The thread
// hands the held items, oldest first, to the destination's write() a batch at a time; a write
// that fails is tried again after a back-off (firstRetryMs growing to lastRetryMs, or the
// destination's own wait), and while writes fail a new item waits for that time: only a
// drain, the end or the back-off's time tries again. The bound is the policy's (AtBound). The
// end (finish()) writes for up to its wait, then spills what is left where the destination has
// a rescue file, or drops it and counts it: nothing is held afterwards. A destination may send
// its rescue file back itself, before what is held (rescueWaiting()): the engine then writes
// while it holds items, and what comes back from it leaves spilled.
//
// The counts are OutputCounts' and their problem line the engine's, the same words for every
// output: "<name>: cannot write <where> (<reason>); <items> wait and are written when it takes
// them", and so on.
template <typename Item>
class OutputEngine : public OutputEngineBase {
public:
    // The output's own part: how one batch goes to its file, broker, server or program.
    class Destination {
    public:
        virtual ~Destination() = default;
        // Writes from the head of `held`, in order, and takes off the head what it is done
        // with. `ended` turns true when the end's wait is over: a write that waits on its
        // destination looks at it and returns. The engine's thread.
        virtual WriteResult write(std::deque<Item> &held, const std::atomic<bool> &ended) = 0;
        // With AtBound::SpillOldest: moves the oldest `count` of `held` to the rescue file, in
        // order, takes them off and says how many went; what it takes off beyond those is lost
        // (a rescue file that is full) and counted as dropped. The engine's thread, or the
        // owner's at the end once the thread has ended.
        virtual qsizetype spill(std::deque<Item> &held, qsizetype count)
        {
            (void)held;
            (void)count;
            return 0;
        }
        // The rescue file once one took items; empty before.
        virtual QString spillPath() const { return {}; }
        // A rescue file that the destination sends back, before what is held: true while it
        // holds items, so that the engine writes even when nothing is held and the end waits for
        // it too. Under the engine's lock: no I/O.
        virtual bool rescueWaiting() const { return false; }
        // The engine's thread, as it ends: what the destination made on that thread (a
        // network client, say) goes with it.
        virtual void threadEnds() {}
        // The items of the next write, moved out of `queued` (the oldest first, the rest after
        // them), at most `most`: by default the oldest `most`. What the write leaves goes back
        // to the front. Under the engine's lock: no I/O.
        virtual std::deque<Item> pick(std::deque<Item> &queued, qsizetype most)
        {
            std::deque<Item> out;
            while (most-- > 0 && !queued.empty()) {
                out.push_back(std::move(queued.front()));
                queued.pop_front();
            }
            return out;
        }
        // With AtBound::ReplaceOlder: the index in `queued` of the item that `incoming` makes
        // needless, or -1. Called by take(), under the engine's lock: no I/O.
        virtual qsizetype replaces(const std::deque<Item> &queued, const Item &incoming) const
        {
            (void)queued;
            (void)incoming;
            return -1;
        }
        // The destination as the user's lines name it: a path, "standard output", a URL.
        virtual QString where() const = 0;
        // With OutputPolicy::tendMs, while nothing waits: keeps what the destination holds of
        // its own (a connection: connects, answers the peer, sends what is no item). Its result
        // counts as a write's that took nothing: a failure starts the back-off and makes the
        // output failing, a success ends that. The engine's thread.
        virtual WriteResult tend(const std::atomic<bool> &ended)
        {
            (void)ended;
            return {};
        }
    };

    // After a turn of the thread that wrote, spilled or answered a drain; `changed` when the
    // failing state or the rescue file changed. The engine's thread, its lock let go.
    using TurnFn = std::function<void(bool changed)>;

    OutputEngine(OutputPolicy policy, Destination &destination)
        : OutputEngineBase(std::move(policy)), m_destination(destination)
    {
    }
    ~OutputEngine() { finish(0); }
    OutputEngine(const OutputEngine &) = delete;
    OutputEngine &operator=(const OutputEngine &) = delete;

    void setTurnHandler(TurnFn fn) { m_turn = std::move(fn); }
    // Before start() or from the owner's thread at any time.
    void setBound(qsizetype bound)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_policy.bound = bound;
        }
        m_wake.notify_one();
    }
    void setRetry(int firstMs, int lastMs)
    {
        const std::lock_guard lock(m_mutex);
        m_policy.firstRetryMs = firstMs;
        m_policy.lastRetryMs = lastMs;
    }

    // The destination's tend() is called soon (OutputPolicy::tendMs), or at the next try's
    // time while it fails. Never waits.
    void poke()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_poked = true;
        }
        m_wake.notify_one();
    }

    void start()
    {
        if (!m_thread.joinable() && !m_finished)
            m_thread = std::thread([this] {
                if (!m_policy.threadName.isEmpty())
                    nameThisThread(m_policy.threadName);
                run();
                m_destination.threadEnds();
            });
    }
    bool running() const { return m_thread.joinable(); }

    // The item, counted as taken. False when it was dropped: the bound was full, the
    // destination is gone or the output has finished.
    bool take(Item item)
    {
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            ++m_counts.taken;
            if (m_endBegun || m_gone || !m_thread.joinable()) {
                ++m_counts.dropped;
                return false;
            }
            if (m_policy.bound > 0 && m_queued + m_inWrite >= m_policy.bound) {
                if (m_policy.atBound == AtBound::DropNewest) {
                    ++m_counts.dropped;
                    if (!m_boundSaid)
                        m_counts.problem = boundText(m_destination.where());
                    m_boundSaid = true;
                    return false;
                }
                if (m_policy.atBound == AtBound::ReplaceOlder) {
                    const qsizetype at = m_destination.replaces(m_items, item);
                    ++m_counts.dropped;
                    if (at < 0 || at >= qsizetype(m_items.size()))
                        return false;
                    m_items.erase(m_items.begin() + at);
                    --m_queued;
                }
                // SpillOldest: the thread moves the oldest out.
                wake = m_counts.failing;
            }
            // A thread that writes, or waits for its next try, finds the item itself; one that
            // gathers is woken by the first item, to wait for the rest, and when a batch is full.
            if (!m_counts.failing)
                wake = wake
                    || (m_policy.gatherMs > 0 ? m_queued + 1 == m_policy.batchItems || (m_queued == 0 && m_idle) : m_idle);
            m_items.push_back(std::move(item));
            ++m_queued;
        }
        if (wake)
            m_wake.notify_one();
        return true;
    }

    // Blocks until the thread has tried once more to write everything taken so far, even while
    // writes fail: until nothing is held, a write failed or the destination is gone. True when
    // nothing is held.
    bool drain()
    {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable())
            return m_queued + m_inWrite == 0;
        const quint64 request = ++m_drainRequested;
        m_wake.notify_one();
        m_answer.wait(lock, [&] { return m_drainAnswered >= request; });
        return m_queued + m_inWrite == 0;
    }

    // How finish() leaves what it could not write.
    enum class Rest { Spill, Drop };
    struct Finished {
        qsizetype left = 0;    // held when the wait was over
        qsizetype spilled = 0; // of them, into the rescue file
        qsizetype dropped = 0; // of them, lost
    };

    // The end of the run, once; the owner's thread. What is held is written for up to `waitMs`
    // (-1: as long as writes succeed), and no longer once a write fails; then the thread ends and
    // what is left is spilled (Rest::Spill, where the destination has a rescue file) or dropped
    // and counted, and said in the problem line. Items taken afterwards are dropped.
    Finished finish(int waitMs, Rest rest = Rest::Spill)
    {
        Finished out;
        if (m_finished)
            return out;
        m_finished = true;
        if (m_thread.joinable()) {
            {
                std::unique_lock lock(m_mutex);
                m_endBegun = true;
                const quint64 request = ++m_drainRequested;
                m_wake.notify_one();
                const auto over = [&] {
                    return m_drainAnswered >= request
                        && ((m_queued + m_inWrite == 0 && !m_destination.rescueWaiting()) || m_counts.failing || m_gone);
                };
                if (waitMs < 0)
                    m_answer.wait(lock, over);
                else
                    m_answer.wait_for(lock, std::chrono::milliseconds(waitMs), over);
                m_endWaitOver = true;
                m_stopThread = true;
            }
            m_wake.notify_one();
            m_thread.join();
        }
        // The thread has ended: what it held is the owner's now.
        std::deque<Item> left;
        {
            const std::lock_guard lock(m_mutex);
            m_endBegun = true;
            left.swap(m_items);
            m_queued = 0;
        }
        out.left = qsizetype(left.size());
        if (rest == Rest::Spill && !left.empty() && m_policy.atBound == AtBound::SpillOldest)
            out.spilled = m_destination.spill(left, qsizetype(left.size()));
        out.dropped = out.left - out.spilled;
        const std::lock_guard lock(m_mutex);
        m_counts.spilled += out.spilled;
        m_counts.dropped += out.dropped;
        if (out.spilled > 0)
            m_counts.spillPath = m_destination.spillPath();
        if (out.dropped > 0 && !m_gone)
            m_counts.problem = endText(out.dropped, m_destination.where());
        return out;
    }
    bool finished() const { return m_finished; }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        Clock::time_point gatherUntil = Clock::now();
        bool emptyBefore = true;
        qint64 spillTriedAt = 0;
        for (;;) {
            if (m_stopThread)
                return;
            const quint64 request = m_drainRequested;
            const bool draining = request != m_drainAnswered;
            const bool wasFailing = m_counts.failing;
            const QString spillBefore = m_counts.spillPath;
            const Clock::time_point now = Clock::now();
            // A batch gathers from the first of its items the thread finds.
            if (m_queued == 0)
                emptyBefore = true;
            else if (std::exchange(emptyBefore, false))
                gatherUntil = now + std::chrono::milliseconds(m_policy.gatherMs);
            const bool gathered = m_policy.gatherMs == 0 || m_queued >= m_policy.batchItems || now >= gatherUntil;
            // A rescue file that is sent back goes at once, before what is held.
            const bool rescue = !m_gone && m_destination.rescueWaiting();
            // While writes fail, only a drain, the end's first look (where the policy has it) or
            // the back-off's time tries.
            const bool endLooks = !m_endBegun || !wasFailing || m_policy.endTriesFailing;
            const bool due = (m_queued > 0 || rescue) && !m_gone
                && ((draining && endLooks) || (wasFailing ? now >= m_nextTry : gathered || m_endBegun || rescue));
            bool did = false;
            if (due) {
                did = true;
                std::deque<Item> batch = m_destination.pick(m_items, m_policy.batchItems);
                m_queued = qint64(m_items.size());
                m_inWrite = qint64(batch.size());
                lock.unlock();
                const WriteResult r = m_destination.write(batch, m_endWaitOver);
                lock.lock();
                putBack(batch);
                account(r, m_destination.where());
                // What came during the write is the next batch's, which gathers in its turn.
                emptyBefore = true;
                if (r.gone)
                    dropAll();
                const bool more = m_queued > 0 || (!r.gone && m_destination.rescueWaiting());
                if (!r.failed && !r.gone && more && !draining && !m_endBegun)
                    continue; // more to write at once
                if (!r.failed && more && (draining || m_endBegun))
                    continue; // a drain or the end goes on until a failure or nothing is held
            }
            // A spill that failed is tried again when more has come or after the next write.
            const qsizetype step = std::max<qsizetype>(1, m_policy.spillItems);
            if (m_counts.failing && m_policy.atBound == AtBound::SpillOldest && m_policy.bound > 0
                && m_queued >= m_policy.bound + step && (did || m_queued > spillTriedAt)) {
                did = true;
                const qsizetype over = qsizetype(m_queued - m_policy.bound) / step * step;
                std::deque<Item> oldest = takeFront(over);
                lock.unlock();
                const qsizetype went = m_destination.spill(oldest, over);
                const QString path = m_destination.spillPath();
                lock.lock();
                // What the rescue file took off and did not keep is lost: a file that is full.
                m_counts.dropped += over - qsizetype(oldest.size()) - went;
                putBack(oldest);
                spillTriedAt = went < over ? m_queued : 0;
                m_counts.spilled += went;
                m_counts.spillPath = path;
            }
            // What the destination keeps of its own, while nothing waits and the end has not come.
            if (!did && m_policy.tendMs > 0 && m_queued == 0 && !m_gone && !m_endBegun && now >= tendAt(now)) {
                did = true;
                m_poked = false;
                lock.unlock();
                const WriteResult r = m_destination.tend(m_endWaitOver);
                lock.lock();
                account(r, m_destination.where());
                if (r.gone)
                    dropAll();
            }
            if (did)
                m_lastTurn = Clock::now();
            if (draining) {
                did = true;
                m_drainAnswered = request;
                m_answer.notify_all();
            } else if (did) {
                m_answer.notify_all(); // the end waits for a failure or an empty queue
            }
            if (did && m_turn) {
                const bool changed = m_counts.failing != wasFailing || m_counts.spillPath != spillBefore;
                lock.unlock();
                m_turn(changed);
                lock.lock();
                continue;
            }
            // Nothing to do until an item, a drain, the end, or the next try's time.
            if (m_stopThread || m_drainRequested != m_drainAnswered)
                continue;
            m_idle = true;
            if ((m_queued > 0 || m_destination.rescueWaiting()) && !m_gone && m_counts.failing)
                m_wake.wait_until(lock, m_nextTry);
            else if (m_queued > 0 && !m_gone && m_policy.gatherMs > 0)
                m_wake.wait_until(lock, gatherUntil);
            else if (m_queued == 0 && !m_gone && !m_endBegun && m_policy.tendMs > 0)
                m_wake.wait_until(lock, tendAt(Clock::now()));
            else if (m_queued == 0 || m_gone)
                m_wake.wait(lock);
            m_idle = false;
        }
    }

    // When the destination's tend() is due, under m_mutex: at the next try's time while it
    // fails, else now after a poke or tendMs after the latest write or tend.
    Clock::time_point tendAt(Clock::time_point now) const
    {
        if (m_counts.failing)
            return m_nextTry;
        return m_poked ? now : m_lastTurn + std::chrono::milliseconds(m_policy.tendMs);
    }

    std::deque<Item> takeFront(qsizetype n)
    {
        std::deque<Item> out;
        while (n-- > 0 && !m_items.empty()) {
            out.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
        m_queued = qint64(m_items.size());
        m_inWrite = qint64(out.size());
        return out;
    }

    void putBack(std::deque<Item> &rest)
    {
        while (!rest.empty()) {
            m_items.push_front(std::move(rest.back()));
            rest.pop_back();
        }
        m_queued = qint64(m_items.size());
        m_inWrite = 0;
    }

    void dropAll()
    {
        m_counts.dropped += m_queued;
        m_items.clear();
        m_queued = 0;
    }

    Destination &m_destination;
    TurnFn m_turn;
    std::deque<Item> m_items; // under m_mutex, oldest first, less those in a write
    std::condition_variable m_wake;
    std::condition_variable m_answer;
    // Every drain() and the end ask for one by raising m_drainRequested; the thread answers
    // all asked so far by setting m_drainAnswered to it once it has tried to write everything.
    quint64 m_drainRequested = 0;
    quint64 m_drainAnswered = 0;
    bool m_idle = false;       // the thread waits for an item
    bool m_poked = false;      // poke(): the destination's tend() is due
    Clock::time_point m_lastTurn{}; // the latest write or tend
    bool m_endBegun = false;   // finish() began: items are dropped, the thread writes on
    bool m_stopThread = false; // the end's wait is over: the thread returns at its next look
    std::atomic<bool> m_endWaitOver{false}; // the same, for a write under way: it returns
    bool m_finished = false;   // finish() was called: it runs once
    std::thread m_thread;
};

} // namespace tilt
