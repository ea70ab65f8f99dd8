#include "base/outputengine.h"

#include <pthread.h>

namespace tilt {

void nameThisThread(const QByteArray &name)
{
    // The system takes 15 bytes and the terminating zero.
    pthread_setname_np(pthread_self(), name.left(15).constData());
}

} // namespace tilt
