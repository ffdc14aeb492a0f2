/*
 * Fills the command table by passing it to the update and menu registrations in turn.
 */
#include "app/app_commands.h"

#include "commands/command_table.h"
#include "app/menu.h"
#include "commands/update_guard.h"

namespace tarvilo {

void register_app_commands(CommandTable& table) {
  register_update_commands(table);
  register_menu_commands(table);
}

}  // namespace tarvilo
