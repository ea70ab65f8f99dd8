#pragma once

#include "serial/seriallink.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tilt {

// What the reader's thread shares with the link's.
struct SerialLink::Reader {
    std::thread thread;
    std::atomic<bool> stopping{false};
    QByteArray first; // what the port took before the reader began
    std::mutex mutex;
    std::vector<Received> inbox; // cut and not yet taken
    bool told = false;           // received() is on its way for what the inbox holds
};

} // namespace tilt
