#include "app/entry/run.h"

#include <string_view>

#include "app/entry/assembly.h"
#include "app/entry/register_all.h"
#include "commands/command_table.h"
#include "shell/configuration.h"

namespace tarvilo {

int run_program(int argc, char** argv, const std::function<void(ShellBuilder&)>& adjust) {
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
  if (adjust) adjust(builder);

  // 3. The static configuration, on its own thread with an 8 MiB stack,
  // joined before the application is built.
  AppConfiguration config = configuration_on_startup_thread();

  // 4. and 5. Build the application (facilities, set-up hook, window "main")
  // and run the event loop until it ends.
  return builder.run(config, argv[0]);
}

}  // namespace tarvilo
