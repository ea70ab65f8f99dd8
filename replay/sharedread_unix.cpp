/*
 * A plain read-only open through QFile, which keeps any failure's reason.
 */
#include "replay/sharedread.h"

namespace tilt {

bool openSharedForReading(QFile &file)
{
    return file.open(QIODevice::ReadOnly);
}

} // namespace tilt
