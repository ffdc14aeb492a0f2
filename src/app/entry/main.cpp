// The entry of the desktop application: assembles the shell with its
// facilities and the program's handlers, in the order they must be installed,
// builds the static configuration on its own thread and runs the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "app/command_table.h"
#include "app/entry/register_all.h"
#include "app/menu.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "shell/configuration.h"
#include "shell/desktop_shell.h"
#include "updater/facility.h"

namespace {

using namespace tarvilo;

// The callback of the single-instance guard: "main" comes forward. Each
// request's failure is ignored and the next one is still made.
void on_second_instance(Shell& shell, const std::vector<std::string>&, const std::string&) {
  const std::string main = "main";
  if (!shell.has_window(main)) return;
  (void)shell.show(main);
  (void)shell.unminimize(main);
  (void)shell.set_focus(main);
}

struct ConfigThread {
  std::optional<AppConfiguration> config;
};

void* build_configuration(void* data) {
  auto* out = static_cast<ConfigThread*>(data);
  try {
    out->config = build_static_configuration();
  } catch (...) {
    out->config.reset();
  }
  return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack, joined before
// the shell starts.
AppConfiguration static_configuration() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  ConfigThread result;
  if (int err = pthread_create(&thread, &attr, build_configuration, &result); err != 0) {
    std::fprintf(stderr, "failed to spawn the start-up thread: %s\n", std::strerror(err));
    std::abort();
  }
  pthread_attr_destroy(&attr);
  if (int err = pthread_join(thread, nullptr); err != 0) {
    std::fprintf(stderr, "failed to join the start-up thread: %s\n", std::strerror(err));
    std::abort();
  }
  if (!result.config) {
    std::fputs("the static configuration failed while being created\n", stderr);
    std::exit(101);
  }
  return std::move(*result.config);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  // The dispatcher lives for the whole process; handlers reach it by reference.
  static Dispatcher dispatcher;
  register_all_commands(dispatcher.table);

  // 1. The shell builder, 2. its facilities and handlers in install order.
  ShellBuilder builder;
  builder.automation(automation)
      .single_instance(on_second_instance)
      .window_event_handler([](Shell& shell, const WindowEvent& e) {
        on_window_event(dispatcher, shell, e.label,
                        e.kind == WindowEventKind::Destroyed ? WindowChange::Destroyed : WindowChange::Other);
      })
      .dialogs()
      .updater([](const AppConfiguration& config) {
        return updater_facilities(updater_facility_options(config.updater, config.version));
      })
      .process()
      .url_opener()
      .window_geometry(WindowGeometrySettings{".window-state.json", 5})
      .setup([](Shell& shell) -> Status {
        dispatcher.shell = &shell;
        return run_setup_hook(dispatcher, shell);
      })
      .menu_event_handler([](Shell& shell, const std::string& id) { on_menu_event(shell, id, maker_host()); })
      .command_handler([](CommandCall& call) {
        // Names outside the command table stay with the shell's facilities.
        if (CommandTable::find(call.name) < 0) return false;
        Request request{call.name, std::move(call.args), std::move(call.window), std::move(call.reply)};
        return dispatch_command(dispatcher, request);
      });

  // 3. The static configuration, on its own thread.
  AppConfiguration config = static_configuration();

  // 4. and 5. Build the application (facilities, set-up hook, window "main")
  // and run the event loop until it ends.
  return builder.run(config, argv[0]);
}
