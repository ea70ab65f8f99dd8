#include "record/processgroup.h"

#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace tilt::record {

struct ProcessGroup::Own {};

ProcessGroup::ProcessGroup(QProcess &process) : m_process(process)
{
    // The child leads a group of its own, which its own children join.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

ProcessGroup::~ProcessGroup() = default;

void ProcessGroup::started() {}

void ProcessGroup::kill()
{
    if (const qint64 pid = m_process.processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    m_process.kill();
}

} // namespace tilt::record
