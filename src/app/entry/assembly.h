// The shell as the application assembles it: its facilities and the
// program's handlers, registered in the order they must be installed.
#pragma once
#include "commands/command_table.h"
#include "shell/desktop_shell.h"

namespace tarvilo {

// Registers on `builder`, in this order: the single-instance guard, the
// window-event handler, the dialog, updater, relaunch, URL-opener and
// window-geometry facilities, the set-up hook, the menu-event handler and
// the command dispatcher. The dispatcher must outlive the shell.
void assemble_shell(ShellBuilder& builder, Dispatcher& dispatcher);

}  // namespace tarvilo
