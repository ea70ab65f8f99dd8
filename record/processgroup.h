#pragma once

#include <memory>

class QProcess;

namespace tilt::record {

// A program run in a group of its own (a process group on Linux, a job object on Windows), so
// that ending it ends what it started too: a time limit leaves no child behind.
// (processgroup_unix.cpp, processgroup_win.cpp)
class ProcessGroup {
public:
    // Before the program starts.
    explicit ProcessGroup(QProcess &process);
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup &) = delete;
    ProcessGroup &operator=(const ProcessGroup &) = delete;

    // Once it has started.
    void started();
    // The program and everything it started.
    void kill();

private:
    QProcess &m_process;
    struct Own;
    std::unique_ptr<Own> m_own;
};

} // namespace tilt::record
