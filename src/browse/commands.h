#pragma once
#include "commands/command_table.h"

namespace tarvilo::browse {

// browse_directory, refresh_directory, list_subdirectories, pick_directory,
// find_dropped_directory, check_file_exists.
void register_browse_commands(CommandTable& table);

}  // namespace tarvilo::browse

namespace tarvilo {
using browse::register_browse_commands;
}  // namespace tarvilo
