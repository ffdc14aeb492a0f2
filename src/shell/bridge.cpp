// Requests from the pages: application commands go to the dispatcher with the
// calling window's label; everything else is a shell facility, checked against
// the window's permission sets before it runs.
#include <unistd.h>

#include "core/blocking_pool.h"
#include "shell/bridge_message.h"
#include "shell/gtk_shell.h"
#include "shell/permissions.h"
#include "shell/web_address.h"

namespace tarvilo {

namespace {

std::string page_origin_of(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  std::string_view u(uri ? uri : "");
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = u.find_first_of("/?#", scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

std::string str_arg(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}
int int_arg(const Json& args, const char* key, int fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<int>() : fallback;
}
bool bool_arg(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

struct PopupState {
  Reply reply;
  std::string chosen;
  bool has_choice = false;
  GtkWidget* view = nullptr;   // held (a reference) while buttons must be given back
  guint held_buttons = 0;      // pointer buttons down when the menu took the pointer
};

// From GDK's X11 backend (its header's macros clash with ours).
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);
extern "C" GType gdk_x11_window_get_type(void);

// A button press of the seat's pointer at its place over the widget's window.
GdkEvent* pointer_trigger_event(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!window || !pointer) return nullptr;
  double x = 0, y = 0;
  gdk_window_get_device_position_double(window, pointer, &x, &y, nullptr);
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  // A real time: GTK ignores the release that ends the right click only
  // within a moment of the trigger, and closes a menu whose trigger has none.
  event->button.time = G_TYPE_CHECK_INSTANCE_TYPE(window, gdk_x11_window_get_type()) ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
  event->button.x = x;
  event->button.y = y;
  event->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(event, pointer);
  return event;
}

// The pointer buttons held over the widget now (the right button of the
// click that asked for a menu, while it is still down).
guint held_buttons(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!window || !pointer) return 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, nullptr, nullptr, &mask);
  return mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK);
}

// A menu that took the pointer while a button was down received its release,
// so the web view still counts the button as pressed (its next press would be
// a chord, not a click): give it the releases of the buttons now up.
void give_back_buttons(GtkWidget* view, guint held) {
  const guint now_held = held_buttons(view);
  GdkEvent* probe = pointer_trigger_event(view);
  if (!probe) return;
  for (guint button = 1; button <= 3; ++button) {
    const guint bit = GDK_BUTTON1_MASK << (button - 1);
    if (!(held & bit) || (now_held & bit)) continue;
    GdkEvent* release = gdk_event_copy(probe);
    release->type = GDK_BUTTON_RELEASE;
    release->button.button = button;
    release->button.state = static_cast<GdkModifierType>(bit);
    gtk_widget_event(view, release);
    gdk_event_free(release);
  }
  gdk_event_free(probe);
}

void build_popup(GtkWidget* menu, const Json& items, PopupState* state) {
  if (!items.is_array()) return;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    GtkWidget* widget;
    if (bool_arg(item, "separator", false)) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(str_arg(item, "label").c_str());
      gtk_widget_set_sensitive(widget, bool_arg(item, "enabled", true));
      auto children = item.find("items");
      if (children != item.end() && children->is_array() && !children->empty()) {
        GtkWidget* sub = gtk_menu_new();
        build_popup(sub, *children, state);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else {
        g_object_set_data_full(G_OBJECT(widget), "tarvilo-id", g_strdup(str_arg(item, "id").c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
          auto* s = static_cast<PopupState*>(d);
          s->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tarvilo-id"));
          s->has_choice = true;
        }), state);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
}

}  // namespace

// Every answer travels as the text of the reply's error message, never as a
// JavaScript value: WebKit requires a reply value to live in its own private
// JavaScript context, which it drops after 10 s without messages and makes
// anew for the next message or script result. A value made in any other
// context (one of ours, or the message's after WebKit replaced it) corrupts
// the UI process's heap after a few MB of answers. The page's bridge reads
// the text back (bridge_script.cpp).
Reply GtkShell::make_reply(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  return Reply([this, reply](Result<Json> result) {
    std::string text = bridge_answer_text(result);
    post([this, reply, text = std::move(text)] {
      // Channel messages sent before the answer reach the page before it.
      flush_deliveries();
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    });
  });
}

void GtkShell::on_script_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  Reply reply = make_reply(raw_reply);
  std::string origin = page_origin_of(w->view);
  if (origin != kPageOrigin) {
    reply.answer(fail("requests are accepted only from the application's pages"));
    return;
  }
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // The nesting bound is checked on the text, before any copy or dump of
  // the value can recurse through it.
  auto request = text ? parse_bridge_request(text) : Result<BridgeRequest>(fail("malformed request: not a text"));
  g_free(text);
  if (!request) {
    reply.answer(fail(request.error()));
    return;
  }
  if (parts_.on_command) {
    CommandCall call{request->cmd, std::move(request->args), w->label, std::move(reply)};
    if (parts_.on_command(call)) return;
    reply = std::move(call.reply);
    request->args = std::move(call.args);
  }
  call_facility(w, request->cmd, request->args, std::move(reply));
}

void GtkShell::call_facility(ShellWindow* w, const std::string& name, const Json& args, Reply reply) {
  if (facility_kind(name).empty()) {
    reply.answer(fail("unknown command: " + clipped_for_message(name)));
    return;
  }
  std::string url = name == "plugin:opener|open_url" ? str_arg(args, "url") : std::string();
  if (Status allowed = check_shell_access(config_.permissions, name, w->label, page_origin_of(w->view), url);
      !allowed) {
    reply.answer(fail(allowed.error()));
    return;
  }
  if (auto it = parts_.facilities.find(name); it != parts_.facilities.end()) {
    it->second(*this, w->label, args, std::move(reply));
    return;
  }
  if (!builtin_facility(w, name, args, reply)) reply.answer(fail("unknown facility: " + clipped_for_message(name)));
}

// The facilities the shell itself provides; true when the name is one.
bool GtkShell::builtin_facility(ShellWindow* caller, const std::string& name, const Json& args, Reply& reply) {
  auto op = std::string_view(name).substr(name.find('|') + 1);
  auto kind = facility_kind(name);
  const std::string label = str_arg(args, "label", caller->label);
  ShellWindow* target = window(label);
  auto need_target = [&]() -> bool {
    if (target) return true;
    reply.answer(fail("window not found: " + clipped_for_message(label)));
    return false;
  };

  if (kind == "window" || kind == "webview") {
    if (op == "create") {
      // Pages open only the windows the front-end is made of, each with its
      // own page; "main" and its facilities (opener, updater, relaunch) are
      // never theirs to make.
      auto page = page_window_url(config_, label, str_arg(args, "url"));
      if (!page) {
        reply.answer(fail(page.error()));
        return true;
      }
      WindowDefinition def;
      def.label = label;
      def.url = *page;
      def.title = str_arg(args, "title", config_.product_name);
      def.width = int_arg(args, "width", 800);
      def.height = int_arg(args, "height", 600);
      def.min_width = int_arg(args, "minWidth", 0);
      def.min_height = int_arg(args, "minHeight", 0);
      def.resizable = bool_arg(args, "resizable", true);
      auto created = create_window(def);
      reply.answer(created ? Result<Json>(Json(def.label)) : Result<Json>(fail(created.error())));
    } else if (op == "exists") {
      reply.answer(Json(target != nullptr));
    } else if (op == "labels") {
      Json out = Json::array();
      for (auto& [l, w] : windows_) out.push_back(l);
      reply.answer(out);
    } else if (op == "show") {
      if (need_target()) {
        gtk_widget_show(GTK_WIDGET(target->window));
        reply.answer(Json(nullptr));
      }
    } else if (op == "hide") {
      if (need_target()) {
        gtk_widget_hide(GTK_WIDGET(target->window));
        reply.answer(Json(nullptr));
      }
    } else if (op == "set_focus") {
      if (need_target()) {
        gtk_window_present(target->window);
        gtk_widget_grab_focus(GTK_WIDGET(target->view));
        reply.answer(Json(nullptr));
      }
    } else if (op == "unminimize") {
      if (need_target()) {
        gtk_window_deiconify(target->window);
        reply.answer(Json(nullptr));
      }
    } else if (op == "minimize") {
      if (need_target()) {
        gtk_window_iconify(target->window);
        reply.answer(Json(nullptr));
      }
    } else if (op == "is_minimized") {
      if (need_target()) reply.answer(Json(target->minimized));
    } else if (op == "is_visible") {
      if (need_target()) reply.answer(Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(target->window)))));
    } else if (op == "is_focused") {
      if (need_target()) reply.answer(Json(static_cast<bool>(gtk_window_is_active(target->window))));
    } else if (op == "set_title") {
      if (need_target()) {
        gtk_window_set_title(target->window, str_arg(args, "title").c_str());
        reply.answer(Json(nullptr));
      }
    } else if (op == "title") {
      if (need_target()) reply.answer(Json(std::string(gtk_window_get_title(target->window) ?: "")));
    } else if (op == "set_fullscreen") {
      if (need_target()) {
        if (bool_arg(args, "fullscreen", true))
          gtk_window_fullscreen(target->window);
        else
          gtk_window_unfullscreen(target->window);
        reply.answer(Json(nullptr));
      }
    } else if (op == "is_fullscreen") {
      if (need_target()) reply.answer(Json(target->fullscreen));
    } else if (op == "is_maximized") {
      if (need_target()) reply.answer(Json(target->maximized));
    } else if (op == "toggle_maximize") {
      if (need_target()) {
        if (target->maximized)
          gtk_window_unmaximize(target->window);
        else
          gtk_window_maximize(target->window);
        reply.answer(Json(nullptr));
      }
    } else if (op == "set_always_on_top") {
      if (need_target()) {
        gtk_window_set_keep_above(target->window, bool_arg(args, "onTop", true));
        reply.answer(Json(nullptr));
      }
    } else if (op == "request_attention") {
      if (need_target()) {
        gtk_window_set_urgency_hint(target->window, TRUE);
        reply.answer(Json(nullptr));
      }
    } else if (op == "inner_size") {
      if (need_target()) {
        int width = 0, height = 0;
        gtk_window_get_size(target->window, &width, &height);
        reply.answer(Json{{"width", width}, {"height", height}});
      }
    } else if (op == "close") {
      if (need_target()) {
        gtk_window_close(target->window);
        reply.answer(Json(nullptr));
      }
    } else {
      return false;
    }
    return true;
  }

  if (kind == "event") {
    std::string event = str_arg(args, "event");
    if (event.empty()) {
      reply.answer(fail("event name missing"));
    } else if ((op == "emit" || op == "emit_to") && is_native_only_event(event)) {
      reply.answer(fail("the event \"" + clipped_for_message(event) + "\" is raised by the application only"));
    } else if (op == "listen") {
      caller->listening.insert(event);
      reply.answer(Json(nullptr));
    } else if (op == "unlisten") {
      caller->listening.erase(event);
      reply.answer(Json(nullptr));
    } else if (op == "emit") {
      emit(event, args.value("payload", Json()), "");
      reply.answer(Json(nullptr));
    } else if (op == "emit_to") {
      emit(event, args.value("payload", Json()), str_arg(args, "target"));
      reply.answer(Json(nullptr));
    } else {
      return false;
    }
    return true;
  }

  if (kind == "app" && op == "info") {
    reply.answer(Json{{"name", config_.product_name},
                      {"version", config_.version},
                      {"identifier", config_.identifier},
                      {"shellVersion", std::to_string(webkit_get_major_version()) + "." +
                                           std::to_string(webkit_get_minor_version()) + "." +
                                           std::to_string(webkit_get_micro_version())}});
    return true;
  }

  if (kind == "dialog") {
    if (op == "message" || op == "confirm" || op == "ask") {
      std::string dialog_kind = str_arg(args, "kind", "info");
      GtkMessageType type = dialog_kind == "error"     ? GTK_MESSAGE_ERROR
                            : dialog_kind == "warning" ? GTK_MESSAGE_WARNING
                            : op == "message"          ? GTK_MESSAGE_INFO
                                                       : GTK_MESSAGE_QUESTION;
      GtkButtonsType buttons = op == "message" ? GTK_BUTTONS_OK : op == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL;
      GtkWidget* d = gtk_message_dialog_new(caller->window, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                            str_arg(args, "message").c_str());
      gtk_window_set_title(GTK_WINDOW(d), str_arg(args, "title", config_.product_name).c_str());
      auto* held = new Reply(std::move(reply));
      g_object_set_data(G_OBJECT(d), "tarvilo-op", const_cast<char*>(op == "message" ? "m" : "q"));
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        bool message_only = *static_cast<const char*>(g_object_get_data(G_OBJECT(dlg), "tarvilo-op")) == 'm';
        if (message_only)
          r->answer(Json(nullptr));
        else
          r->answer(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
        delete r;
        gtk_widget_destroy(GTK_WIDGET(dlg));
      }), held);
      gtk_widget_show(d);
      return true;
    }
    if (op == "open") {
      bool directory = bool_arg(args, "directory", false);
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          str_arg(args, "title").c_str(), caller->window,
          directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), bool_arg(args, "multiple", false));
      auto* held = new Reply(std::move(reply));
      g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        Json out = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          Json list = Json::array();
          for (GSList* f = files; f; f = f->next) list.push_back(std::string(static_cast<char*>(f->data)));
          g_slist_free_full(files, g_free);
          out = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)) ? list : (list.empty() ? Json() : list[0]);
        }
        r->answer(out);
        delete r;
        g_object_unref(d);
      }), held);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return true;
    }
    return false;
  }

  if (kind == "menu" && op == "popup") {
    const Json items = args.value("items", Json::array());
    if (Status sane = check_popup_menu(items); !sane) {
      reply.answer(fail(sane.error()));
      return true;
    }
    ++menus_built_;
    GtkWidget* menu = gtk_menu_new();
    auto* state = new PopupState{std::move(reply), {}, false};
    build_popup(menu, items, state);
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(caller->view), nullptr);
    // The item's activation follows the menu's deactivation: answer after
    // both, from the loop.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer data) {
      g_object_set_data(G_OBJECT(m), "tarvilo-state", data);
      g_idle_add(+[](gpointer menu_ptr) -> gboolean {
        auto* s = static_cast<PopupState*>(g_object_get_data(G_OBJECT(menu_ptr), "tarvilo-state"));
        if (s->view) {
          give_back_buttons(s->view, s->held_buttons);
          g_object_unref(s->view);
        }
        s->reply.answer(s->has_choice ? Json(s->chosen) : Json(nullptr));
        delete s;
        gtk_widget_destroy(GTK_WIDGET(menu_ptr));
        return G_SOURCE_REMOVE;
      }, m);
    }), state);
    // A page asks from a script message, when GTK has no current event: the
    // menu is given a button press at the pointer's place as its trigger, or
    // it would not pop up (and never deactivate, leaving the page waiting).
    GdkEvent* trigger = pointer_trigger_event(GTK_WIDGET(caller->view));
    state->held_buttons = held_buttons(GTK_WIDGET(caller->view));
    if (state->held_buttons) state->view = GTK_WIDGET(g_object_ref(caller->view));
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    if (trigger) gdk_event_free(trigger);
    if (!gtk_widget_get_visible(menu)) {
      if (state->view) g_object_unref(state->view);
      state->reply.answer(Json(nullptr));
      delete state;
      gtk_widget_destroy(menu);
    }
    return true;
  }

  if (kind == "opener" && op == "open_url") {
    // The browser gets the form the scope was checked against.
    auto address = normalised_web_address(str_arg(args, "url"));
    Status s = address ? open_url(*address) : Status(fail(address.error()));
    reply.answer(s ? Result<Json>(Json(nullptr)) : Result<Json>(fail(s.error())));
    return true;
  }

  if (kind == "process" && op == "relaunch") {
    save_geometry();
    reply.answer(Json(nullptr));
    // The answer is on its way; the new image replaces this process.
    post([this] {
      std::string exe = executable_.native();
      char* argv[] = {exe.data(), nullptr};
      execv(exe.c_str(), argv);
    });
    return true;
  }

  if (kind == "test" && op == "progress") {
    // Test-only: a task streaming numbered messages into a channel, for the
    // end-to-end checks of ordering across threads.
    auto channel = args.value("onProgress", Json::object());
    uint64_t id = channel.is_object() && channel.contains("__channel__") && channel["__channel__"].is_number_unsigned()
                      ? channel["__channel__"].get<uint64_t>()
                      : 0;
    int count = int_arg(args, "count", 1000);
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    spawn_blocking([this, id, count, label = caller->label, shared_reply] {
      for (int i = 0; i < count; ++i) channel_send(label, id, Json(i));
      shared_reply->answer(Json(count));
    });
    return true;
  }

  if (kind == "test" && op == "menus_built") {
    // Test-only: how many context menus the pages have had built, so a
    // journey sees that a refused menu never reached GTK.
    reply.answer(Json(menus_built_));
    return true;
  }

  if (kind == "test" && op == "menu") {
    // Test-only: chooses a menu entry as a click would, so journeys reach
    // the events only the native side raises.
    dispatch_menu(str_arg(args, "id"));
    reply.answer(Json(nullptr));
    return true;
  }

  if (kind == "test" && op == "folder") {
    // Test-only: the folder the next folder chooser answers with, as if the
    // user had chosen it there.
    auto it = args.find("path");
    if (it == args.end() || !it->is_string() || !std::filesystem::path(it->get<std::string>()).is_absolute()) {
      reply.answer(fail("path must be an absolute path"));
      return true;
    }
    {
      std::lock_guard lock(test_folder_mutex_);
      test_folder_ = it->get<std::string>();
    }
    reply.answer(Json(nullptr));
    return true;
  }

  if (kind == "test" && op == "answer") {
    // Test-only: an answer of the given size, for the end-to-end checks that
    // many and large answers leave the window working.
    auto it = args.find("bytes");
    int64_t bytes = it != args.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
    if (bytes < 0 || bytes > (int64_t{64} << 20)) {
      reply.answer(fail("bytes out of range"));
      return true;
    }
    reply.answer(Json(std::string(static_cast<size_t>(bytes), 'x')));
    return true;
  }
  return false;
}

}  // namespace tarvilo
