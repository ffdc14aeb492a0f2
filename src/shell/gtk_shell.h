// The GTK/WebKit implementation behind ShellBuilder. Internal to src/shell.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/bridge_message.h"
#include "shell/desktop_shell.h"
#include "shell/window_state.h"

namespace tarvilo {

struct ShellParts {
  std::vector<std::string> order;
  std::function<void(Shell&, const std::vector<std::string>&, const std::string&)> on_second_instance;
  std::function<void(Shell&, const WindowEvent&)> on_window_event;
  std::function<Status(Shell&)> setup;
  std::function<void(Shell&, const std::string&)> on_menu_event;
  CommandHandler on_command;
  std::map<std::string, FacilityHandler> facilities;
  std::function<ShellBuilder::FacilityList(const AppConfiguration&)> make_updater;
  WindowGeometrySettings geometry;
  DisplayAssetSource display_assets;
  bool automation = false;
};

class GtkShell;

struct ShellWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menubar = nullptr;
  std::set<std::string> listening;       // events the page listens to
  std::string pending_script_items;      // channel and event deliveries not yet sent
  PendingDrop drop;                      // files the current drag offers the view
  GdkDragContext* drop_drag = nullptr;   // held while drop names it
  bool minimized = false;
  bool fullscreen = false;
  bool maximized = false;
};

class GtkShell final : public Shell {
 public:
  GtkShell(ShellParts parts, const AppConfiguration& config);
  ~GtkShell() override;
  int run(const char* argv0);

  // Shell
  void emit(const std::string& event, const Json& payload, const std::string& target = "") override;
  void channel_send(const std::string& window, uint64_t channel_id, const Json& message) override;
  std::vector<std::string> window_labels() override;
  bool has_window(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status show(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status request_attention(const std::string& label) override;
  void flush_display() override;
  std::optional<std::string> pick_folder() override;
  void show_message(const std::string& title, const std::string& text) override;
  Status open_url(const std::string& url) override;
  void set_menu(const std::vector<MenuItemSpec>& menus) override;
  void set_menu_label(const std::string& id, const std::string& label) override;

  // Runs fn on the main loop after everything posted before it, from any thread.
  void post(std::function<void()> fn);
  // Runs fn on the main loop and waits for it (at once when already there).
  template <class F>
  auto on_main(F fn) -> decltype(fn());

  // Main-loop side, used by the GTK callbacks.
  ShellWindow* window(const std::string& label);
  Result<ShellWindow*> create_window(const WindowDefinition& def);
  void on_window_destroyed(ShellWindow* w);
  void on_script_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(ShellWindow* w, const std::string& item);
  void flush_deliveries();
  void record_geometry(ShellWindow* w);
  void save_geometry();
  void dispatch_menu(const std::string& id);
  bool predefined_menu_action(const std::string& id);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  WebKitWebContext* context() const { return context_; }
  const AppConfiguration& config() const { return config_; }
  const DisplayAssetSource& display_assets() const { return parts_.display_assets; }
  bool automation() const { return parts_.automation; }
  WebKitWebView* automation_view();
  void activate();

 private:
  Reply make_reply(WebKitScriptMessageReply* reply);
  void call_facility(ShellWindow* w, const std::string& name, const Json& args, Reply reply);
  bool builtin_facility(ShellWindow* w, const std::string& name, const Json& args, Reply& reply);
  void build_menubar(ShellWindow* w);
  void startup();
  void show_fatal_dialog(const std::string& text);
  void drain();

  ShellParts parts_;
  AppConfiguration config_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>> windows_;
  std::vector<MenuItemSpec> menu_;
  std::map<std::string, GtkWidget*> menu_items_;
  std::filesystem::path geometry_file_;
  std::filesystem::path executable_;
  WindowStates geometry_;
  bool activated_ = false;
  uint64_t menus_built_ = 0;  // context menus built for pages (main loop only)
  guint geometry_save_source_ = 0;
  std::thread::id main_thread_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  // Test sessions only: the answer of the next folder chooser, set by the
  // "test|folder" facility (without a window manager the GTK chooser never
  // takes a typed path). Read by a task, set on the main loop.
  std::mutex test_folder_mutex_;
  std::optional<std::string> test_folder_;
};

template <class F>
auto GtkShell::on_main(F fn) -> decltype(fn()) {
  if (is_main_thread()) return fn();
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

// Scheme handlers (schemes.cpp).
void register_schemes(GtkShell& shell, WebKitWebContext* context);
// The script every page gets before its own scripts run (bridge_script.cpp).
std::string bridge_script(const std::string& label);
// JSON text safe to paste into a script and lossless for invalid UTF-8.
std::string script_json(const Json& j);
// The application's icon (window_icon.cpp): decoded from the PNG built into
// the program (a new reference, or null), and set as every window's default.
GdkPixbuf* decode_window_icon();
void set_default_window_icon();
// The main window's page finishes its pending writes before the window closes
// or the application quits (close_flush.cpp). True while the close is held.
bool hold_close_for_page(GtkWindow* window, WebKitWebView* view);
void quit_after_page_flush(GApplication* app, WebKitWebView* view);

}  // namespace tarvilo
