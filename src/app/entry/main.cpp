// The entry of the desktop application: assembles the shell with its
// facilities and the program's handlers, in the order they must be installed,
// builds the static configuration on its own thread and runs the event loop.
#include <string_view>

#include "commands/command_table.h"
#include "app/entry/assembly.h"
#include "app/entry/register_all.h"
#include "shell/configuration.h"
#include "shell/desktop_shell.h"

int main(int argc, char** argv) {
  using namespace tarvilo;
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  // The dispatcher lives for the whole process; handlers reach it by reference.
  static Dispatcher dispatcher;
  register_all_commands(dispatcher.table);

  // 1. The shell builder, 2. its facilities and handlers in install order.
  ShellBuilder builder;
  builder.automation(automation);
  assemble_shell(builder, dispatcher);

  // 3. The static configuration, on its own thread with an 8 MiB stack,
  // joined before the application is built.
  AppConfiguration config = configuration_on_startup_thread();

  // 4. and 5. Build the application (facilities, set-up hook, window "main")
  // and run the event loop until it ends.
  return builder.run(config, argv[0]);
}
