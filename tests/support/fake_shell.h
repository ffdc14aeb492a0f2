// A Shell for tests: windows are a set of labels, and everything the program
// asks of the shell (events, channel messages, dialogs, URLs, menu) is
// recorded for the test to inspect. Thread-safe, since tasks emit and send
// from pool threads.
#pragma once
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/shell_api.h"

namespace tarvilo::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
    std::string target;  // "" for every window
  };
  struct ChannelMessage {
    std::string window;
    uint64_t channel_id;
    Json message;
  };
  struct Message {
    std::string title;
    std::string text;
  };

  explicit FakeShell(std::vector<std::string> labels = {"main"}) {
    for (auto& l : labels) windows.insert(l);
  }

  // What the shell holds; tests change these directly.
  std::set<std::string> windows;
  std::set<std::string> minimized;
  std::set<std::string> on_top;
  std::vector<std::string> calls;  // "show:main", "focus:main", ... in order
  std::map<std::string, std::string> failing;  // op ("show", "on_top", ...) -> its error text
  std::string open_url_error;      // non-empty: open_url fails with it
  std::optional<std::string> picked_folder;

  // What the program did.
  std::vector<Event> events;
  std::vector<ChannelMessage> channel_messages;
  std::vector<Message> messages;
  std::vector<std::string> opened_urls;
  std::vector<MenuItemSpec> menu;
  std::map<std::string, std::string> menu_labels;  // id -> current label
  int set_menu_calls = 0;

  void emit(const std::string& event, const Json& payload, const std::string& target = "") override {
    std::lock_guard lock(mutex_);
    // Like the real shell, an event to a window that does not exist reaches nobody.
    if (!target.empty() && !windows.count(target)) return;
    events.push_back({event, payload, target});
  }
  void channel_send(const std::string& window, uint64_t channel_id, const Json& message) override {
    std::lock_guard lock(mutex_);
    channel_messages.push_back({window, channel_id, message});
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    return {windows.begin(), windows.end()};
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows.count(label) != 0;
  }
  Result<bool> is_minimized(const std::string& label) override {
    std::lock_guard lock(mutex_);
    if (!windows.count(label)) return fail("window not found: " + label);
    return minimized.count(label) != 0;
  }
  Status unminimize(const std::string& label) override { return op("unminimize", label, [&] { minimized.erase(label); }); }
  Status show(const std::string& label) override { return op("show", label, [] {}); }
  Status set_focus(const std::string& label) override { return op("focus", label, [] {}); }
  Status set_always_on_top(const std::string& label, bool on) override {
    return op(on ? "on_top" : "not_on_top", label, [&] { on ? (void)on_top.insert(label) : (void)on_top.erase(label); });
  }
  Status request_attention(const std::string& label) override { return op("attention", label, [] {}); }
  void flush_display() override {
    std::lock_guard lock(mutex_);
    calls.push_back("flush");
  }

  std::optional<std::string> pick_folder() override { return picked_folder; }
  void show_message(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex_);
    messages.push_back({title, text});
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    if (!open_url_error.empty()) return fail(open_url_error);
    opened_urls.push_back(url);
    return {};
  }

  void set_menu(const std::vector<MenuItemSpec>& menus) override {
    std::lock_guard lock(mutex_);
    menu = menus;
    ++set_menu_calls;
    menu_labels.clear();
    collect_labels(menus);
  }
  void set_menu_label(const std::string& id, const std::string& label) override {
    std::lock_guard lock(mutex_);
    menu_labels[id] = label;
  }

  // Events of one name, in order.
  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](auto& e) { return e.name == name; });
    return out;
  }

 private:
  template <class F>
  Status op(const char* what, const std::string& label, F&& change) {
    std::lock_guard lock(mutex_);
    if (!windows.count(label)) return fail("window not found: " + label);
    calls.push_back(std::string(what) + ":" + label);
    if (auto f = failing.find(what); f != failing.end()) return fail(f->second);
    change();
    return {};
  }
  void collect_labels(const std::vector<MenuItemSpec>& items) {
    for (auto& item : items) {
      if (!item.id.empty()) menu_labels[item.id] = item.label;
      collect_labels(item.children);
    }
  }
  std::mutex mutex_;
};

}  // namespace tarvilo::testing
