#include "app/entry/assembly.h"

#include <string>
#include <vector>

#include "app/menu.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "imaging/display_decode.h"
#include "shell/configuration.h"
#include "shell/window_state.h"
#include "updater/facility.h"

namespace tarvilo {

namespace {

// The callback of the single-instance guard: "main" comes forward. Each
// request's failure is ignored and the next one is still made.
void on_second_instance(Shell& shell, const std::vector<std::string>&, const std::string&) {
  const std::string main = "main";
  if (!shell.has_window(main)) return;
  (void)shell.show(main);
  (void)shell.unminimize(main);
  (void)shell.set_focus(main);
}

// The preview's display-size pictures, from the imaging area's decoder and
// its cache of recent answers.
Result<DisplayAsset> display_asset(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  auto picture = display_picture(path, PixelSize{width, height});
  if (!picture) return fail(picture.error());
  const auto& p = **picture;
  return DisplayAsset{*picture, p.jpeg, "image/jpeg", p.natural_width, p.natural_height};
}

}  // namespace

void assemble_shell(ShellBuilder& builder, Dispatcher& dispatcher) {
  builder.single_instance(on_second_instance)
      .window_event_handler([&dispatcher](Shell& shell, const WindowEvent& e) {
        on_window_event(dispatcher, shell, e.label,
                        e.kind == WindowEventKind::Destroyed ? WindowChange::Destroyed : WindowChange::Other);
      })
      .dialogs()
      .updater([](const AppConfiguration& config) {
        return updater_facilities(updater_facility_options(config.updater, config.version));
      })
      .process()
      .url_opener()
      .window_geometry(WindowGeometrySettings{std::string(kWindowStateFile), kWindowStateFlags})
      .setup([&dispatcher](Shell& shell) -> Status {
        dispatcher.shell = &shell;
        return run_setup_hook(dispatcher, shell);
      })
      .menu_event_handler([](Shell& shell, const std::string& id) { on_menu_event(shell, id, maker_host()); })
      .display_assets(display_asset)
      .command_handler([&dispatcher](CommandCall& call) {
        // Names outside the command table stay with the shell's facilities.
        if (CommandTable::find(call.name) < 0) return false;
        Request request{call.name, std::move(call.args), std::move(call.window), std::move(call.reply)};
        return dispatch_command(dispatcher, request);
      });
}

}  // namespace tarvilo
