#include "record/processgroup.h"

#include <QProcess>

#include <windows.h>

namespace tilt::record {

// A job that ends every process in it when its last handle is closed.
struct ProcessGroup::Own {
    HANDLE job = nullptr;
};

ProcessGroup::ProcessGroup(QProcess &process) : m_process(process), m_own(std::make_unique<Own>())
{
    m_own->job = CreateJobObjectW(nullptr, nullptr);
    if (m_own->job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(m_own->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
}

ProcessGroup::~ProcessGroup()
{
    if (m_own->job)
        CloseHandle(m_own->job);
}

void ProcessGroup::started()
{
    // The processes it starts from now on are in the job with it.
    if (m_own->job) {
        const HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(m_process.processId()));
        if (process) {
            AssignProcessToJobObject(m_own->job, process);
            CloseHandle(process);
        }
    }
}

void ProcessGroup::kill()
{
    if (m_own->job)
        TerminateJobObject(m_own->job, 1);
    m_process.kill();
}

} // namespace tilt::record
