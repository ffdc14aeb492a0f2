/*
 * Runs the application on GTK and WebKitGTK. ShellBuilder collects handlers and settings, and its
 * run moves them into a GtkShell, whose event loop first prepares the web context and then opens
 * the configured windows. Each window has one ShellWindow record, owned by windows_ and passed to
 * its signal handlers until the window is destroyed. Other threads reach GTK through on_main,
 * which brings back a result, or post, which queues work; after each batch the messages gathered
 * for a page leave in one script. Window sizes are recorded on window signals and written to a
 * file after a short delay.
 */
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/inspector.h"
#include "shell/painting.h"
#include "shell/permissions.h"

#ifndef TARVILO_WEB_INSPECTOR
// Zero unless the build sets it. The value decides on the developer extras and on whether the web
// view's own context menu is suppressed.
#define TARVILO_WEB_INSPECTOR 0
#endif

namespace tarvilo {

namespace {

// Development builds only (a build setting): no environment variable can
// open the inspector of an installed program (close_inspector_servers).
constexpr bool kWebInspector = TARVILO_WEB_INSPECTOR;

// One wording for the window operations below, which all fail alike when the label has no window.
std::string window_missing(const std::string& label) { return "window not found: " + label; }

// The identifier becomes one directory below the base: "/b" and "dev.local.lenscradle" give
// "/b/dev.local.lenscradle". Configuration, data and cache each bring their own base.
std::filesystem::path user_dir(const char* base, const std::string& identifier) {
  return std::filesystem::path(base) / identifier;
}

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_script_message(w, value, reply);
  // TRUE claims the message, so that no other handler runs and the reply can also be given after
  // this callback has returned.
  return TRUE;
}

bool external_scheme(std::string_view uri) {
  for (std::string_view s : {"http://", "https://", "mailto:", "tel:"})
    if (uri.starts_with(s)) return true;
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // A response decision carries no navigation action, so the cast below would not fit it. FALSE
  // leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target(uri ? uri : "");
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Outward means a new window was asked for, or Control or Shift was held. An https link aimed at
  // a new window is outward and may go to the browser; the same link clicked to open in place is
  // not, and is simply ignored. A Control-click on a page of our own is outward too, but "app:" is
  // no external scheme, so nothing opens.
  bool outward = new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // Subframes pass here too, so every frame of a page is one of ours: the
  // command bridge, reachable from any frame, checks only the view's page.
  if (!outward && (target.starts_with("app://localhost/") || target == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the web view: a link for the browser goes
  // there, a dropped file or a foreign page goes nowhere.
  webkit_policy_decision_ignore(decision);
  // A primary-button click without the Alt or Super key (the Option and
  // Command keys elsewhere) hands an outward link to the default browser.
  bool plain_click = webkit_navigation_action_get_mouse_button(action) == 1 &&
                     !(modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK));
  // The mouse button is 0 when no click caused the navigation, so a window requested by a script
  // alone opens nothing. The result is dropped because there is no caller here to tell.
  if (outward && plain_click && external_scheme(target)) (void)w->shell->open_url(std::string(target));
  return TRUE;
}

// Finishes what on_script_dialog began. Any response but OK, including closing the dialog by its
// title bar, counts as not confirmed.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
  // Closing hands the answer to the waiting page, so the answer has to be set before this. The
  // reference taken in on_script_dialog is given back after it.
  webkit_script_dialog_close(script_dialog);
  webkit_script_dialog_unref(script_dialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page's alert and confirm become native dialogs, answered asynchronously
// so the main loop keeps running; their text is plain text, never markup.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and the question before leaving a page are not handled here; FALSE gives them WebKit's
  // own dialog.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text is an argument of "%s" and not the format itself, so a percent sign in it is
  // shown as it stands.
  GtkWidget* native = gtk_message_dialog_new(w->window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(native), gtk_window_get_title(w->window));
  // The extra reference keeps the script dialog open after this handler returns; without it WebKit
  // would end the dialog before the user answered. on_dialog_response releases it.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), dialog);
  gtk_widget_show(native);
  return TRUE;
}

// Takes the new reference before it drops the old one, so holding the same context twice cannot
// free it in between. While a context is held, its address cannot pass to another drag, which
// matters because offer_drop and take_drop are given that pointer. Null just lets go.
void hold_drag(ShellWindow* w, GdkDragContext* drag) {
  if (drag) g_object_ref(drag);
  if (w->drop_drag) g_object_unref(w->drop_drag);
  w->drop_drag = drag;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  std::vector<std::string> uris;
  // Null when the dragged data holds no URIs; the offer below is then made with an empty list.
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  hold_drag(w, drag);
  offer_drop(w->drop, drag, std::move(uris));
}

// Turns the URIs offered for this same drag into local paths and tells this window's page alone. A
// drop that yields no path sends no event.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  Json paths = Json::array();
  for (const auto& uri : take_drop(w->drop, drag)) {
    if (gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  }
  hold_drag(w, nullptr);
  if (!paths.empty()) w->shell->emit("tarvilo://drag-drop", Json{{"paths", paths}}, w->label);
  return FALSE;  // WebKit still tells the page; its navigation is refused
}

// The three flags must be up to date before record_geometry, which reads them to decide whether
// the present size is a normal one.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w->shell->record_geometry(w);
  return FALSE;
}

// Comes for moves as well as size changes, often many in a row; the delay in record_geometry keeps
// that from becoming a file write each time.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  w->shell->record_geometry(w);
  return FALSE;
}

// Ends the call for attention that request_attention started, once the user has come to the
// window.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  gtk_window_set_urgency_hint(w->window, FALSE);
  return FALSE;
}

// Reached from the title bar and also from the "close-window" menu entry, since gtk_window_close
// sends the same event. The geometry is written at once and does not wait for the timer, as the
// application may end with this window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  w->shell->record_geometry(w);
  w->shell->save_geometry();
  // TRUE stops GTK from destroying the window. In the other case GTK goes on to destroy it, and
  // on_destroy follows.
  if (w->label == "main" && hold_close_for_page(w->window, w->view)) return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer user) {
  auto* w = static_cast<ShellWindow*>(user);
  // This frees the record, so w must not be used after the call.
  w->shell->on_window_destroyed(w);
}

// Waits for the commit and not the start of a load: until then the old page is still running, and
// a navigation that is refused must not cost it its subscriptions.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user) {
  // A new page starts with no listeners; stale subscriptions would send it
  // events for listeners that no longer exist.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(user)->listening.clear();
}

// A WebDriver session asks for a view to drive and gets the main window's existing one; no new
// window is made. Null if "main" is gone.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer user) {
  return static_cast<GtkShell*>(user)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
  auto* shell = static_cast<GtkShell*>(user);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarvilo");
  // The session reports the configured version, not a copy of it.
  unsigned major = 0, minor = 0, micro = 0;
  // "0.3.1" gives 0, 3 and 1. A part that is missing keeps its initial zero, so "1.2" would be
  // reported as 1, 2, 0.
  std::sscanf(shell->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference by now, so ours is released.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
}


}  // namespace

// ---------------------------------------------------------------------------

GtkShell::GtkShell(ShellParts parts, const AppConfiguration& config)
    : parts_(std::move(parts)), config_(config), main_thread_(std::this_thread::get_id()) {
  // Uses parts_ and not the parameter, which has already been moved from.
  geometry_file_ = user_dir(g_get_user_config_dir(), config_.identifier) / parts_.geometry.file_name;
  // Read now: after an update swaps the installed tree, /proc/self/exe names
  // the removed binary, and a relaunch must start the new one at this path.
  std::error_code ec;
  // With the error code passed, a failed read leaves an empty path and throws nothing.
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

// The pending timer holds a bare pointer to this object, so it must be removed first. An id of
// zero means that none is pending.
GtkShell::~GtkShell() {
  if (geometry_save_source_) g_source_remove(geometry_save_source_);
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

// May be called from any thread and does not wait. One idle source serves all functions queued
// before it runs; queue_ and drain_scheduled_ change under the same lock, so an entry cannot be
// left behind without a source to run it.
void GtkShell::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // An ordinary idle source would have a lower priority and could wait behind redrawing and
    // input; this one ranks with normal events.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
      static_cast<GtkShell*>(d)->drain();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }
}

// Runs on the main loop. The queue is swapped out under the lock, and the functions run without
// it, so they may call post themselves; what they post goes into the next batch.
void GtkShell::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  // Comes after the whole batch, so a hundred events for one window cost a single script
  // evaluation.
  flush_deliveries();
}

// Builds the inside of a JavaScript array: items A and B become "A,B". It runs on the main thread,
// and emit and channel_send call it from posted functions so that the flush in drain follows.
void GtkShell::deliver(ShellWindow* w, const std::string& item) {
  if (!w->pending_script_items.empty()) w->pending_script_items.push_back(',');
  w->pending_script_items += item;
}

void GtkShell::flush_deliveries() {
  for (auto& [label, w] : windows_) {
    if (w->pending_script_items.empty()) continue;
    // The && guard makes the script do nothing in a document where the bridge object does not
    // exist, instead of raising an error there.
    std::string script = "window.__TARVILO__&&window.__TARVILO__.deliver([" + w->pending_script_items + "])";
    w->pending_script_items.clear();
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// Null for an unknown label. The pointer is good until that window is destroyed, so it should be
// looked up again after anything that lets the main loop run.
ShellWindow* GtkShell::window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// ---- Shell ----------------------------------------------------------------

void GtkShell::emit(const std::string& event, const Json& payload, const std::string& target) {
  // The text is made on the calling thread, so the payload need not outlive this call, and one
  // string serves every window. Event "x" with payload 1 gives {"k":"e","n":"x","p":1}.
  std::string item = "{\"k\":\"e\",\"n\":" + script_json(Json(event)) + ",\"p\":" + script_json(payload) + "}";
  post([this, event, item = std::move(item), target] {
    for (auto& [label, w] : windows_) {
      // An empty target means all windows. Subscriptions are looked at when the event is delivered
      // and not when it is emitted, so a page that has stopped listening in between gets nothing.
      if (!target.empty() && label != target) continue;
      if (w->listening.count(event)) deliver(w.get(), item);
    }
  });
}

// Sent to one window without asking for a subscription. If the window is gone by the time the
// function runs, the message is dropped silently.
void GtkShell::channel_send(const std::string& window_label, uint64_t channel_id, const Json& message) {
  std::string item = "{\"k\":\"c\",\"id\":" + std::to_string(channel_id) + ",\"m\":" + script_json(message) + "}";
  post([this, window_label, item = std::move(item)] {
    if (ShellWindow* w = window(window_label)) deliver(w, item);
  });
}

// windows_ belongs to the main thread, so even reading the labels goes through on_main.
std::vector<std::string> GtkShell::window_labels() {
  return on_main([this] {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  });
}

bool GtkShell::has_window(const std::string& label) {
  // Capturing label by reference works because on_main brings back the function's result and is
  // therefore finished with it. A function given to post must copy instead.
  return on_main([this, &label] { return window(label) != nullptr; });
}

Result<bool> GtkShell::is_minimized(const std::string& label) {
  return on_main([this, &label]() -> Result<bool> {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    // A hidden window counts as minimised too: in both cases the user does not see it.
    return w->minimized || !gtk_widget_get_visible(GTK_WIDGET(w->window));
  });
}

// Undoes the minimised state and nothing else. A hidden window, which is_minimized also reports,
// needs show.
Status GtkShell::unminimize(const std::string& label) {
  return on_main([this, &label]() -> Status {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    gtk_window_deiconify(w->window);
    return ok();
  });
}

Status GtkShell::show(const std::string& label) {
  return on_main([this, &label]() -> Status {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    gtk_widget_show(GTK_WIDGET(w->window));
    return ok();
  });
}

Status GtkShell::set_focus(const std::string& label) {
  return on_main([this, &label]() -> Status {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    // Presenting also shows and restores the window. The second call then puts the keyboard into
    // the page, not the menu bar.
    gtk_window_present(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return ok();
  });
}

Status GtkShell::set_always_on_top(const std::string& label, bool on) {
  return on_main([this, &label, on]() -> Status {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    // A request to the window manager, which may not honour it; ok here means that the window
    // exists and was asked.
    gtk_window_set_keep_above(w->window, on);
    return ok();
  });
}

Status GtkShell::request_attention(const std::string& label) {
  return on_main([this, &label]() -> Status {
    ShellWindow* w = window(label);
    if (!w) return fail(window_missing(label));
    // The hint stays set until the window gets the focus, where on_focus_in clears it.
    gtk_window_set_urgency_hint(w->window, TRUE);
    return ok();
  });
}

// Waits until the display server has handled the requests sent so far, so earlier window changes
// have reached it when this returns.
void GtkShell::flush_display() {
  on_main([] {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  });
}

// Blocks the calling task until the dialog is answered; an empty result means that no folder was
// chosen.
std::optional<std::string> GtkShell::pick_folder() {
  if (parts_.automation) {
    std::lock_guard lock(test_folder_mutex_);
    // A folder set for a test answers one call: the exchange empties it, and the next call goes on
    // to the real dialog unless another was set.
    if (test_folder_) return std::exchange(test_folder_, std::nullopt);
  }
  // Asked from a task: the dialog runs on the main loop, the task waits.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  // post takes a std::function, which must be copyable. A promise is not, so the function holds it
  // through a shared pointer.
  auto open = [this, promise] {
    ShellWindow* main = window("main");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, main ? main->window : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // The response handler captures nothing, so the promise travels with the chooser as object
    // data. The holder is deleted together with the chooser, whichever way that ends.
    auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(promise);
    g_object_set_data_full(G_OBJECT(chooser), "tarvilo-promise", holder, [](gpointer p) {
      delete static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(p);
    });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
      auto* h = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(
          g_object_get_data(G_OBJECT(d), "tarvilo-promise"));
      std::optional<std::string> chosen;
      // Any other response leaves chosen empty, and the promise is still fulfilled, so the waiting
      // task wakes on cancel as well.
      if (response == GTK_RESPONSE_ACCEPT) {
        // A location with no local path (a network share the chooser did not
        // mount) is answered as its URI text.
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        if (!f) f = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d));
        if (f) {
          chosen = f;
          g_free(f);
        }
      }
      (*h)->set_value(chosen);
      // A native chooser is no widget and belongs to whoever created it, so it is released here.
      // That deletes the holder, and h must not be used afterwards.
      g_object_unref(d);
    }), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  };
  if (is_main_thread()) {
    // Nothing may wait on the main loop from the main loop.
    return std::nullopt;
  }
  // The caller is known not to be the main thread here, so the loop is free to show the dialog
  // while get() waits.
  post(open);
  return future.get();
}

// Returns at once. Title and text are copied into the function because it runs after the caller
// has gone on.
void GtkShell::show_message(const std::string& title, const std::string& text) {
  post([this, title, text] {
    ShellWindow* main = window("main");
    GtkWidget* d = gtk_message_dialog_new(main ? main->window : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
  });
}

Status GtkShell::open_url(const std::string& url) {
  // Both checks run before anything reaches GTK, also for links passed on by on_decide_policy. The
  // second refuses bytes up to the blank and 0x7F; bytes are read as unsigned, so those of
  // non-ASCII letters, 0x80 and above, pass.
  if (!external_scheme(url))
    return fail("only http, https, mailto and tel addresses can be opened: " + clipped_for_message(url));
  // The handler must get one address, whatever it does with the text.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }))
    return fail("an address with control characters or blanks is not opened");
  return on_main([this, &url]() -> Status {
    ShellWindow* main = window("main");
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(main ? main->window : nullptr, url.c_str(), GDK_CURRENT_TIME, &error)) {
      // The message is copied before g_clear_error frees it.
      std::string text = error ? error->message : "cannot open the address";
      g_clear_error(&error);
      return fail(text);
    }
    return ok();
  });
}

// ---- menu -------------------------------------------------------------------

namespace {

// What each level of build_menu_item needs. It borrows all three and is used only while
// build_menubar runs.
struct MenuBuild {
  GtkShell* shell;
  GtkAccelGroup* accel;
  std::map<std::string, GtkWidget*>* items;
};

void menu_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarvilo-id"));
  if (id) static_cast<GtkShell*>(data)->dispatch_menu(id);
}

// Builds one entry and, by recursion, everything below it. A separator wins over the other fields,
// then children over a leaf. An entry with children can be renamed through its id, but it gets no
// action, and its accelerator is not used.
GtkWidget* build_menu_item(const MenuBuild& b, const MenuItemSpec& spec) {
  if (spec.separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(spec.label.c_str());
  // If two entries share an id, the later one takes the place, and set_menu_label changes that
  // widget.
  if (!spec.id.empty()) (*b.items)[spec.id] = item;
  if (!spec.children.empty()) {
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), b.accel);
    for (const auto& child : spec.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_menu_item(b, child));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  // The item owns its copy of the id and frees it with itself, so the specification may be
  // replaced while the menu is still up.
  g_object_set_data_full(G_OBJECT(item), "tarvilo-id", g_strdup(spec.id.c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(menu_activate), b.shell);
  if (!spec.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(spec.accelerator.c_str(), &key, &mods);
    // Text that cannot be parsed leaves key at 0; the entry then works without a shortcut.
    if (key) gtk_widget_add_accelerator(item, "activate", b.accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  return item;
}

}  // namespace

// The standard entries act on the focused window here; only the
// application's own ids reach the menu-event handler.
bool GtkShell::predefined_menu_action(const std::string& id) {
  // "predefined:copy" leaves "copy", while an id without the prefix returns false and goes to the
  // application. An unknown action behind the prefix does nothing but still returns true, so the
  // application's handler does not see it.
  constexpr std::string_view prefix = "predefined:";
  if (!id.starts_with(prefix)) return false;
  std::string_view action = std::string_view(id).substr(prefix.size());
  // This may be null or a window without a record. view then stays null, and the editing actions
  // do nothing.
  GtkWindow* active = app_ ? gtk_application_get_active_window(app_) : nullptr;
  WebKitWebView* view = nullptr;
  for (auto& [label, w] : windows_)
    if (w->window == active) view = w->view;
  auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  if (action == "copy") edit(WEBKIT_EDITING_COMMAND_COPY);
  else if (action == "cut") edit(WEBKIT_EDITING_COMMAND_CUT);
  else if (action == "paste") edit(WEBKIT_EDITING_COMMAND_PASTE);
  else if (action == "select-all") edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (action == "undo") edit(WEBKIT_EDITING_COMMAND_UNDO);
  else if (action == "redo") edit(WEBKIT_EDITING_COMMAND_REDO);
  else if (action == "quit") {
    // Quitting does not pass through on_delete, so the geometry is written here. With a main
    // window, its view is handed over so that the page comes first; without one the application
    // quits directly.
    save_geometry();
    if (ShellWindow* main = window("main")) quit_after_page_flush(G_APPLICATION(app_), main->view);
    else g_application_quit(G_APPLICATION(app_));
  } else if (action == "minimize" && active) gtk_window_iconify(active);
  else if (action == "hide" && active) gtk_widget_hide(GTK_WIDGET(active));
  else if (action == "close-window" && active) gtk_window_close(active);
  else if (action == "fullscreen" && active) {
    // The loop finds the record of the active window, because the present state is kept there by
    // on_window_state and decides the direction of the toggle.
    for (auto& [label, w] : windows_)
      if (w->window == active) w->fullscreen ? gtk_window_unfullscreen(active) : gtk_window_fullscreen(active);
  } else if (action == "show-all" || action == "bring-all-to-front") {
    for (auto& [label, w] : windows_) gtk_window_present(w->window);
  } else if (action == "about") {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), config_.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), config_.version.c_str());
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
  }
  return true;
}

void GtkShell::dispatch_menu(const std::string& id) {
  if (predefined_menu_action(id)) return;
  if (parts_.on_menu_event) parts_.on_menu_event(*this, id);
}

// Makes the bar afresh from menu_, at the top of the given window. It serves the first build as
// well as a later change of the menu.
void GtkShell::build_menubar(ShellWindow* w) {
  if (w->menubar) {
    gtk_widget_destroy(w->menubar);
    w->menubar = nullptr;
  }
  // The map points at widgets of the old bar, so it is emptied even if no new bar follows.
  menu_items_.clear();
  if (menu_.empty()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w->window, accel);
  MenuBuild b{this, accel, &menu_items_};
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : menu_) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_item(b, top));
  // The window took its own reference when the group was added.
  g_object_unref(accel);
  gtk_box_pack_start(w->box, bar, FALSE, FALSE, 0);
  // Position 0 in the box puts the bar above the web view, which create_window packs from the
  // other end.
  gtk_box_reorder_child(w->box, bar, 0);
  gtk_widget_show_all(bar);
  w->menubar = bar;
}

void GtkShell::set_menu(const std::vector<MenuItemSpec>& menus) {
  on_main([this, menus] {
    // Stored before the window is looked up: a menu set in the set-up hook, when no window exists
    // yet, is built later when create_window makes "main".
    menu_ = menus;
    if (ShellWindow* main = window("main")) build_menubar(main);
  });
}

// Changes both the widget on screen and the stored specification; with the widget alone, the old
// label would return at the next rebuild.
void GtkShell::set_menu_label(const std::string& id, const std::string& label) {
  post([this, id, label] {
    auto it = menu_items_.find(id);
    if (it != menu_items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    // A std::function because the search has to call itself. It goes depth first and stops at the
    // first entry with the id; if there is none, nothing changes.
    std::function<bool(std::vector<MenuItemSpec>&)> rename = [&](std::vector<MenuItemSpec>& items) {
      for (auto& item : items) {
        if (item.id == id) {
          item.label = label;
          return true;
        }
        if (rename(item.children)) return true;
      }
      return false;
    };
    rename(menu_);
  });
}

// ---- windows ---------------------------------------------------------------

WebKitWebView* GtkShell::automation_view() {
  ShellWindow* main = window("main");
  return main ? main->view : nullptr;
}

// Must run on the main thread. The returned record belongs to windows_. For a label that is
// already open, the existing record is returned and the definition's address, title and size are
// not applied.
Result<ShellWindow*> GtkShell::create_window(const WindowDefinition& def) {
  if (ShellWindow* existing = window(def.label)) {
    // An existing label is brought forward, never opened twice.
    gtk_widget_show(GTK_WIDGET(existing->window));
    gtk_window_deiconify(existing->window);
    gtk_window_present(existing->window);
    return existing;
  }
  if (!def.url.starts_with("/")) return fail("window page must be a path of the application: " + def.url);
  // The signal handlers keep the bare pointer w. Moving the unique_ptr into windows_ later does
  // not move the record, so that pointer stays right.
  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  w->shell = this;
  w->label = def.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script is made for this label and runs at document start, before the page's own scripts.
  // Each window therefore needs a content manager of its own.
  std::string script = bridge_script(def.label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can come in without someone to
  // answer it. The detail after "::" must be the registered name.
  g_signal_connect(content, "script-message-with-reply-received::tarvilo", G_CALLBACK(on_script_message_cb), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarvilo", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kWebInspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence g_object_new with properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         parts_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to both from here on.
  g_object_unref(content);
  g_object_unref(settings);
  // 0.102 * 255 is about 26, a dark grey. It fills the view until the page has painted, where
  // white would flash.
  GdkRGBA background{0.102, 0.102, 0.102, 1.0};
  webkit_web_view_set_background_color(w->view, &background);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  // The pages open their own menus through the shell; the web view's own
  // (reload, inspect, ...) never shows, also on a page that failed to load.
  if (!kWebInspector)
    g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
      return TRUE;
    }), nullptr);
  // Without these two handlers the shell does not report dropped files to the window's page.
  if (def.file_drops) {
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  }

  // A window made for the application keeps it running; when the last one is gone, the event loop
  // ends.
  w->window = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(w->window, def.title.c_str());
  gtk_window_set_resizable(w->window, def.resizable);
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  if (def.min_width > 0 || def.min_height > 0)
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The definition's size, its minimum and the saved states all go in; for "main" that is 1400 by
  // 900 with a minimum of 800 by 600.
  WindowGeometry opening = opening_geometry(def.label, WindowGeometry{def.width, def.height, false}, def.min_width,
                                            def.min_height, geometry_, parts_.geometry.state_flags);
  gtk_window_set_default_size(w->window, opening.width, opening.height);
  // The default size is set even for a maximised start, as it is the size the window returns to
  // when it is restored.
  if (opening.maximized) gtk_window_maximize(w->window);

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  // From here on lookups by label find the window. It has to happen before the page loads, since
  // the page's first calls may name it.
  windows_[def.label] = std::move(owned);
  if (def.label == "main") build_menubar(w);

  std::string uri = "app://localhost" + def.url;
  webkit_web_view_load_uri(w->view, uri.c_str());
  // Shows the box and not the window, so a definition with visible off gets a window that stays
  // hidden with its content ready for show.
  gtk_widget_show_all(GTK_WIDGET(w->box));
  if (def.visible) {
    gtk_widget_show(GTK_WIDGET(w->window));
    if (def.focused) gtk_window_present(w->window);
  }
  return w;
}

void GtkShell::record_geometry(ShellWindow* w) {
  // Only the normal size is kept: a maximised or full-screen size would come
  // back as the normal size next time.
  WindowGeometry& g = geometry_[w->label];
  // The flag follows each change, the size only a normal state. A window of 1400 by 900 that is
  // maximised to 1920 by 1080 stays recorded as 1400 by 900 with maximized set.
  g.maximized = w->maximized;
  if (!w->maximized && !w->fullscreen && !w->minimized) {
    gtk_window_get_size(w->window, &g.width, &g.height);
  }
  // Written shortly after the last change, so a killed process keeps it too.
  if (geometry_save_source_ == 0) {
    // A running timer is not restarted, and the save takes the values current when it fires.
    // Changes at 0, 300 and 500 ms lead to writes at 400 and 900 ms.
    geometry_save_source_ = g_timeout_add(400, [](gpointer data) -> gboolean {
      auto* self = static_cast<GtkShell*>(data);
      // The source ends with this call, so its id is cleared; otherwise no new timer would start,
      // and the destructor would remove a source that no longer exists.
      self->geometry_save_source_ = 0;
      self->save_geometry();
      return G_SOURCE_REMOVE;
    }, this);
  }
}

// Entries without a positive width and height are left out, so a useless size does not reach the
// file. The result of the write is dropped: a failed save must not hold up closing.
void GtkShell::save_geometry() {
  WindowStates keep;
  for (const auto& [label, g] : geometry_)
    if (g.width > 0 && g.height > 0) keep[label] = g;
  (void)save_window_states(geometry_file_, keep);
}

void GtkShell::on_window_destroyed(ShellWindow* w) {
  // Copied because the event at the end still needs it.
  std::string label = w->label;
  auto it = windows_.find(label);
  // Compares the record as well as the label, so a window that has since taken the same label is
  // not removed in its place.
  if (it == windows_.end() || it->second.get() != w) return;
  // The entries point at widgets that go down with this window. Afterwards set_menu_label still
  // updates the stored menu and finds no widget.
  if (w->menubar) menu_items_.clear();
  // The view and its content manager may outlive this record by a moment;
  // nothing of theirs may reach it once it is gone.
  g_signal_handlers_disconnect_by_data(w->view, w);
  // The content manager is an object of its own, so its message handler has to be disconnected
  // separately from the view's.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  if (w->drop_drag) g_object_unref(w->drop_drag);
  w->drop_drag = nullptr;
  // The record leaves the map before the event is sent, so the handler finds the window already
  // gone, and it is freed when this function returns.
  auto owned = std::move(it->second);
  windows_.erase(it);
  if (parts_.on_window_event) parts_.on_window_event(*this, WindowEvent{label, WindowEventKind::Destroyed});
}

// ---- application -----------------------------------------------------------

namespace {

void on_activate(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->activate(); }

}  // namespace

// GApplication runs this once, before the first activation. The order counts: the context and its
// schemes must exist before a view is made, and the saved sizes before the set-up hook, which may
// already create windows.
void GtkShell::startup() {
  std::string id = config_.identifier;
  auto data_dir = user_dir(g_get_user_data_dir(), id) / "webview";
  auto cache_dir = user_dir(g_get_user_cache_dir(), id) / "webview";
  // One persistent data manager for every window: local storage, its storage
  // events and broadcast channels are shared only that way.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // This model switches WebKit's cache off, which suits pages served by the application's own
  // scheme.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (parts_.automation) {
    // Must be allowed before any view exists.
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  register_schemes(*this, context_);
  geometry_ = load_window_states(geometry_file_);
  set_default_window_icon();

  // No configured window is open yet, as those are made in activate.
  if (parts_.setup) {
    Status s = parts_.setup(*this);
    if (!s) {
      std::fprintf(stderr, "error while running the application: %s\n", s.error().c_str());
      std::fflush(stderr);
      show_fatal_dialog(s.error());
      // Ends without running exit handlers or static destructors, which could disturb tasks the
      // hook has already started.
      std::_Exit(101);
    }
  }
}

// A desktop user never sees standard error: the failure's own text stays on
// screen until it is closed, then the start ends. Notices queued before the
// failure are not shown; they would cover it. A test session has nobody to
// close the dialog.
void GtkShell::show_fatal_dialog(const std::string& text) {
  if (parts_.automation) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), config_.product_name.c_str());
  // Runs a loop of its own until the dialog is answered, so the process does not end before the
  // text has been read.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// The first activation opens the configured windows. With a unique application, starting the
// program again activates this running instance, which lands in the first branch; an activation
// carries no arguments or directory, so both are empty.
void GtkShell::activate() {
  if (activated_) {
    if (parts_.on_second_instance) parts_.on_second_instance(*this, {}, {});
    return;
  }
  // Set before the windows are made, so an activation that arrives meanwhile is not taken for the
  // first.
  activated_ = true;
  for (const auto& def : config_.windows) {
    auto created = create_window(def);
    if (!created) {
      std::fprintf(stderr, "error while running the application: %s\n", created.error().c_str());
      std::_Exit(101);
    }
  }
}

int GtkShell::run(const char* argv0) {
  // A normal start is unique, and so is an automated one with the variable set to "1"; other
  // automated starts run side by side. g_strcmp0 accepts the null of an unset variable.
  bool unique = !parts_.automation || g_strcmp0(g_getenv("TARVILO_SINGLE_INSTANCE"), "1") == 0;
  GApplicationFlags flags = unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  // Both calls come before the application object exists, and so before startup creates the web
  // context.
  close_inspector_servers(kWebInspector, parts_.automation);
  choose_page_painting();
  app_ = gtk_application_new(config_.identifier.c_str(), flags);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer d) {
    static_cast<GtkShell*>(d)->startup();
  }), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // The loop is over by then and a pending timer will not fire any more, so the latest sizes are
  // written here.
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) {
    static_cast<GtkShell*>(d)->save_geometry();
  }), this);
  // Our own options are read by the entry; GLib sees none of them.
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv);
}

// ---- builder -----------------------------------------------------------------

ShellBuilder::ShellBuilder() : parts_(std::make_unique<ShellParts>()) {}
// Defined here because the header only declares ShellParts, and the unique_ptr needs the complete
// type to delete it.
ShellBuilder::~ShellBuilder() = default;

// Like most registrations below, this notes a name in the order and stores the handler. A second
// call replaces the handler but adds the name again.
ShellBuilder& ShellBuilder::single_instance(
    std::function<void(Shell&, const std::vector<std::string>&, const std::string&)> on_second) {
  parts_->order.push_back("single-instance");
  parts_->on_second_instance = std::move(on_second);
  return *this;
}
ShellBuilder& ShellBuilder::window_event_handler(std::function<void(Shell&, const WindowEvent&)> handler) {
  parts_->order.push_back("window-event");
  parts_->on_window_event = std::move(handler);
  return *this;
}
// This, process and url_opener only take their place in the order; they have no handler to store.
ShellBuilder& ShellBuilder::dialogs() {
  parts_->order.push_back("dialog");
  return *this;
}
// The function is only stored here, since the facilities depend on the configuration, which
// arrives with run. An empty one adds no facility.
ShellBuilder& ShellBuilder::updater(std::function<FacilityList(const AppConfiguration&)> make) {
  parts_->order.push_back("updater");
  parts_->make_updater = std::move(make);
  return *this;
}
ShellBuilder& ShellBuilder::process() {
  parts_->order.push_back("process");
  return *this;
}
ShellBuilder& ShellBuilder::url_opener() {
  parts_->order.push_back("opener");
  return *this;
}
ShellBuilder& ShellBuilder::window_geometry(WindowGeometrySettings settings) {
  parts_->order.push_back("window-state");
  parts_->geometry = std::move(settings);
  return *this;
}
// The hook runs inside startup on the main thread. A failed status ends the process with status
// 101.
ShellBuilder& ShellBuilder::setup(std::function<Status(Shell&)> hook) {
  parts_->order.push_back("setup");
  parts_->setup = std::move(hook);
  return *this;
}
// Ids that begin with "predefined:" are used up by the shell and do not come to this handler.
ShellBuilder& ShellBuilder::menu_event_handler(std::function<void(Shell&, const std::string&)> handler) {
  parts_->order.push_back("menu-event");
  parts_->on_menu_event = std::move(handler);
  return *this;
}
// Leaves no trace in registration_order, and neither do facility and automation.
ShellBuilder& ShellBuilder::display_assets(DisplayAssetSource source) {
  parts_->display_assets = std::move(source);
  return *this;
}
ShellBuilder& ShellBuilder::command_handler(CommandHandler handler) {
  parts_->order.push_back("command");
  parts_->on_command = std::move(handler);
  return *this;
}
// A name registered twice keeps the later handler.
ShellBuilder& ShellBuilder::facility(std::string name, FacilityHandler handler) {
  parts_->facilities[std::move(name)] = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::automation(bool on) {
  parts_->automation = on;
  return *this;
}
// To be asked before run, which moves the parts out of the builder.
std::vector<std::string> ShellBuilder::registration_order() const { return parts_->order; }

// Good for one call per builder, as the parts are moved into the shell. The configuration is
// copied so that the test grants do not reach the caller's own.
int ShellBuilder::run(const AppConfiguration& config, const char* argv0) {
  AppConfiguration effective = config;
  // Entered after those added through facility, so on an equal name the updater's handler takes
  // effect.
  if (parts_->make_updater)
    for (auto& [name, handler] : parts_->make_updater(config)) parts_->facilities[name] = std::move(handler);
  // The test facilities exist only for a WebDriver session.
  if (parts_->automation) grant_test_facilities(effective.permissions);
  // Never destroyed: tasks still running when the loop ends may post their
  // answers, and the process ends right after anyway.
  auto* shell = new GtkShell(std::move(*parts_), effective);
  return shell->run(argv0);
}

}  // namespace tarvilo
