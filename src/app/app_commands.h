#pragma once

namespace tarvilo {

class CommandTable;

// The in-place commands of the command layer: the five update-guard commands
// and update_menu_language. (The window and download commands without a
// module of their own are the dispatcher's built-ins.)
void register_app_commands(CommandTable& table);

}  // namespace tarvilo
