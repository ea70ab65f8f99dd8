/*
 * Keeps an output's totals, its retry time and the one line shown to the user in step with each
 * write. The engine's thread passes every write or tend result to account(), with m_mutex already
 * held; counts() takes that mutex itself, so calling it under the lock would deadlock.
 */
#include "base/outputengine.h"

#include <algorithm>

namespace tilt {

OutputCounts OutputEngineBase::counts() const
{
    const std::lock_guard lock(m_mutex);
    OutputCounts c = m_counts;
    c.held = m_queued + m_inWrite;
    return c;
}

void OutputEngineBase::account(const WriteResult &r, const QString &where)
{
    m_counts.written += r.written;
    m_counts.dropped += r.refused;
    m_counts.refused += r.refused;
    m_counts.dropped += r.lost;
    // Rescued items are already in written or refused, so they must leave spilled: 3 written, 2 of
    // them rescued, gives written +3 and spilled -2.
    m_counts.spilled -= r.fromRescue + r.lost;
    if (r.gone) {
        m_gone = true;
        m_counts.failing = false;
        m_counts.problem = r.goneText;
        return;
    }
    if (r.failed) {
        // With 1000 and 5000 the waits run 1000, 2000, 4000, 5000. A destination's own wait is not
        // capped, and the next doubling starts from it.
        m_retryMs = r.retryMs > 0 ? r.retryMs
                    : m_retryMs == 0 ? m_policy.firstRetryMs
                                     : std::min(m_retryMs * 2, m_policy.lastRetryMs);
        m_nextTry = Clock::now() + std::chrono::milliseconds(m_retryMs);
        m_counts.failing = true;
        m_counts.problem = QStringLiteral("%1: cannot write %2 (%3); %4 wait and are written when it takes them")
                               .arg(m_policy.name, where, r.reason, m_policy.items);
        return;
    }
    m_retryMs = 0;
    // A full bound sets the line without failing, so it is checked too.
    if (m_counts.failing || m_boundSaid) {
        m_counts.failing = false;
        m_counts.problem.clear();
        m_boundSaid = false;
    }
    if (!r.note.isEmpty())
        m_counts.problem = r.note;
}

QString OutputEngineBase::boundText(const QString &where) const
{
    return QStringLiteral("%1: %2 %3 wait for %4; further %3 are dropped until it takes them")
        .arg(m_policy.name)
        .arg(m_policy.bound)
        .arg(m_policy.items, where);
}

QString OutputEngineBase::endText(qint64 left, const QString &where) const
{
    return QStringLiteral("%1: %2 %3 could not be %4 %5 by the end")
        .arg(m_policy.name)
        .arg(left)
        .arg(m_policy.items, m_policy.verb, where);
}

} // namespace tilt
