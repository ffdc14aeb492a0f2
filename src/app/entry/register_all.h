#pragma once
#include "commands/command_table.h"

namespace tarvilo {
// Fills in the handlers of every subsystem, in a fixed order.
void register_all_commands(CommandTable& table);
}  // namespace tarvilo
