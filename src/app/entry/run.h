// The program's run, shared by the shipped entry and the update journey's
// build of the program.
#pragma once
#include <functional>

#include "shell/desktop_shell.h"

namespace tarvilo {

// The command table, the shell as assemble_shell() makes it (then `adjust`,
// for a build that differs), the static configuration on its own thread,
// the event loop until it ends. Answers the exit status.
int run_program(int argc, char** argv, const std::function<void(ShellBuilder&)>& adjust = {});

}  // namespace tarvilo
