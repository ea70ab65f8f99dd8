/*
 * Finds a button's row in kCommands by linear search; the pointer refers to static storage.
 */
#include "protocol/commandtable.h"

namespace tilt {

std::span<const CommandSpec> commandTable()
{
    return kCommands;
}

const CommandSpec *findCommand(std::string_view button)
{
    for (const CommandSpec &row : kCommands)
        if (row.button == button)
            return &row;
    return nullptr;
}

} // namespace tilt
