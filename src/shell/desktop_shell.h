// The desktop shell: the application object, its windows and web views, the
// page and asset schemes and the bridge that carries commands, channels and
// events between the pages and the native side. The start-up code assembles
// it with a ShellBuilder, in the order facilities must be installed, and runs
// it; nothing here exposes GTK or WebKit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/shell_api.h"
#include "core/json.h"
#include "shell/configuration.h"

namespace tarvilo {

// One request from a page for a name that may be an application command.
struct CommandCall {
  std::string_view name;  // valid only during the call
  Json args;
  std::string window;
  Reply reply;
};
// Answers true when the name is a command (the reply is then answered once);
// false leaves the call to the shell's facilities.
using CommandHandler = std::function<bool(CommandCall&)>;

// A shell facility ("plugin:<kind>|<operation>") reachable from the pages of
// the windows whose permission sets grant its kind.
using FacilityHandler = std::function<void(Shell&, const std::string& window, const Json& args, Reply reply)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

struct WindowGeometrySettings {
  std::string file_name = ".window-state.json";
  unsigned state_flags = 5;  // size and maximised state only
};

// A picture the asset scheme serves in place of a photo's bytes when the
// address asks for a display size: bytes owned by `owner`.
struct DisplayAsset {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
  std::string content_type;
  uint32_t natural_width = 0;   // the photo's own size, upright
  uint32_t natural_height = 0;
};
// Called off the main thread, possibly on several threads at once.
using DisplayAssetSource =
    std::function<Result<DisplayAsset>(const std::filesystem::path&, uint32_t width, uint32_t height)>;

struct ShellParts;

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(const ShellBuilder&) = delete;
  ShellBuilder& operator=(const ShellBuilder&) = delete;

  // Registration, in the order the facilities are installed.
  ShellBuilder& single_instance(std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> on_second);
  ShellBuilder& window_event_handler(std::function<void(Shell&, const WindowEvent&)> handler);
  ShellBuilder& dialogs();
  // The updater's facilities, made from the configuration when the
  // application is built.
  using FacilityList = std::vector<std::pair<std::string, FacilityHandler>>;
  ShellBuilder& updater(std::function<FacilityList(const AppConfiguration&)> make = {});
  ShellBuilder& process();
  ShellBuilder& url_opener();
  ShellBuilder& window_geometry(WindowGeometrySettings settings);
  ShellBuilder& setup(std::function<Status(Shell&)> hook);
  ShellBuilder& menu_event_handler(std::function<void(Shell&, const std::string& id)> handler);
  ShellBuilder& command_handler(CommandHandler handler);
  // Display-size pictures for asset addresses with "display=<w>x<h>";
  // without a source such addresses serve the file itself.
  ShellBuilder& display_assets(DisplayAssetSource source);

  // A named facility, e.g. "plugin:updater|check".
  ShellBuilder& facility(std::string name, FacilityHandler handler);
  // Started for a WebDriver session: automation allowed, no single-instance
  // guard unless TARVILO_SINGLE_INSTANCE=1, and the test facilities on.
  ShellBuilder& automation(bool on);

  // Builds the application with the configuration and runs its event loop
  // on this thread; answers the loop's exit code. A failing set-up hook ends
  // the process with a fatal message.
  int run(const AppConfiguration& config, const char* argv0);

  // The order in which facilities were registered (start-up is checked by it).
  std::vector<std::string> registration_order() const;

 private:
  std::unique_ptr<ShellParts> parts_;
};

}  // namespace tarvilo
