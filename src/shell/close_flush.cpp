// Before the main window goes, its page writes the edits of the last moments
// (pending record writes). The close is held until the page answers:
// "close" once every edit is on disk; "ask" when a write failed or its time
// ran out, and the page then shows which photos are not saved. The close
// then waits for the user's choice there (close anyway, or keep the window
// open), for as long as the user takes. A page that does not answer at all
// within a few seconds is taken for hung and the window closes, so a hung
// page never keeps the window open.
#include <functional>
#include <optional>
#include <string>

#include "shell/gtk_shell.h"

namespace tarvilo {

namespace {

// The page gives its writes 4 s and answers then; this is only the limit for
// a page that never answers.
constexpr guint kPageAnswerLimitMs = 10000;
constexpr const char* kCloseReady = "tarvilo-close-ready";
constexpr const char* kClosePending = "tarvilo-close-pending";

constexpr char kBeforeCloseBody[] =
    "const hook = window.__tarviloBeforeClose;\n"
    "if (typeof hook !== 'function') return 'close';\n"
    "return String(await hook());";
constexpr char kChoiceBody[] =
    "const choice = window.__tarviloCloseChoice;\n"
    "if (typeof choice !== 'function') return 'close';\n"
    "return (await choice()) ? 'close' : 'keep';";

// The page's answer: its text, or nothing when the call failed, was
// cancelled or ran out of time.
using PageAnswer = std::optional<std::string>;

// One call into the page. Shared by the script's answer and the time-out;
// whichever comes first finishes, the other only releases its reference.
struct PageCall {
  GCancellable* cancel = g_cancellable_new();
  WebKitWebView* view = nullptr;  // held while the call runs
  guint timeout = 0;
  int refs = 2;
  bool finished = false;
  std::function<void(PageAnswer)> then;
};

void release(PageCall* c) {
  if (--c->refs > 0) return;
  g_object_unref(c->cancel);
  g_object_unref(c->view);
  delete c;
}

void finish(PageCall* c, PageAnswer answer) {
  if (c->finished) return;
  c->finished = true;
  if (c->timeout) {
    g_source_remove(c->timeout);
    c->timeout = 0;
    release(c);
  }
  g_cancellable_cancel(c->cancel);
  auto then = std::move(c->then);
  then(std::move(answer));
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<PageCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  PageAnswer answer;
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    answer = std::string(text ? text : "");
    g_free(text);
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  finish(c, std::move(answer));
  release(c);
}

gboolean on_timeout(gpointer data) {
  auto* c = static_cast<PageCall*>(data);
  c->timeout = 0;
  finish(c, std::nullopt);
  release(c);
  return G_SOURCE_REMOVE;
}

// limit_ms 0: no limit (the page waits for the user).
void call_page(WebKitWebView* view, const char* body, guint limit_ms, std::function<void(PageAnswer)> then) {
  auto* c = new PageCall{};
  c->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  c->then = std::move(then);
  if (limit_ms > 0) c->timeout = g_timeout_add(limit_ms, on_timeout, c);
  else c->refs = 1;
  webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr, c->cancel, on_script_done, c);
}

// Answers true when the window may go: everything saved, the user chose to
// close anyway, or the page cannot answer (hung, gone, without the hook).
void ask_page_before_close(WebKitWebView* view, std::function<void(bool)> done) {
  call_page(view, kBeforeCloseBody, kPageAnswerLimitMs, [view, done](PageAnswer answer) {
    if (answer != "ask") return done(true);
    call_page(view, kChoiceBody, 0, [done](PageAnswer choice) { done(choice != "keep"); });
  });
}

}  // namespace

bool hold_close_for_page(GtkWindow* window, WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(window), kCloseReady)) return false;
  if (g_object_get_data(G_OBJECT(window), kClosePending)) return true;
  g_object_set_data(G_OBJECT(window), kClosePending, GINT_TO_POINTER(1));
  g_object_ref(window);
  ask_page_before_close(view, [window](bool close) {
    g_object_set_data(G_OBJECT(window), kClosePending, nullptr);
    if (close) {
      g_object_set_data(G_OBJECT(window), kCloseReady, GINT_TO_POINTER(1));
      gtk_window_close(window);
    }
    g_object_unref(window);
  });
  return true;
}

void quit_after_page_flush(GApplication* app, WebKitWebView* view) {
  g_object_ref(app);
  ask_page_before_close(view, [app](bool quit) {
    if (quit) g_application_quit(app);
    g_object_unref(app);
  });
}

}  // namespace tarvilo
