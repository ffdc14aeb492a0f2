#pragma once

namespace tarvilo {

class CommandTable;

// create_backup, preview_backup, list_backups, restore_backup, delete_backup.
void register_backup_commands(CommandTable& table);

}  // namespace tarvilo
