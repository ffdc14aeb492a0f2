// What the command layer needs of the desktop shell. src/shell implements it
// over GTK/WebKit; tests use a fake. Nothing outside src/shell includes GTK.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

struct MenuItemSpec {
  std::string id;           // reaches the menu-event handler
  std::string label;
  std::string accelerator;  // GTK accelerator text, "" for none
  bool separator = false;
  std::vector<MenuItemSpec> children;  // a submenu when non-empty
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Events to every window (target empty) or to one label, delivered in order.
  virtual void emit(const std::string& event, const Json& payload, const std::string& target = "") = 0;
  // Sends one message on a front-end channel of a window; any thread, in order.
  virtual void channel_send(const std::string& window, uint64_t channel_id, const Json& message) = 0;

  // Window operations by label; errors are the shell's texts.
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual Status request_attention(const std::string& label) = 0;
  // Sends every window request made so far to the display and waits until
  // it has them, so a window manager sees each of two quick changes.
  virtual void flush_display() = 0;

  // Dialogs. pick_folder blocks the calling (non-main) thread until chosen.
  virtual std::optional<std::string> pick_folder() = 0;
  virtual void show_message(const std::string& title, const std::string& text) = 0;
  virtual Status open_url(const std::string& url) = 0;

  // Native menu of "main"; labels may be replaced by id later.
  virtual void set_menu(const std::vector<MenuItemSpec>& menus) = 0;
  virtual void set_menu_label(const std::string& id, const std::string& label) = 0;
};

}  // namespace tarvilo
