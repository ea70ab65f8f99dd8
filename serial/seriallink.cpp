#include "serial/seriallink.h"

#include "serial/portmap.h"

namespace tilt {

SerialLink::Error SerialLink::setPortNumber(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return Error::NotFound;
    m_portNumber = number;
    return Error::None;
}

} // namespace tilt
