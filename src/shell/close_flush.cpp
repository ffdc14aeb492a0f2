// Before the main window goes, its page writes the edits of the last moments
// (pending record writes). The close is held until the page's hook settles,
// at most a few seconds, so a hung page never keeps the window open.
#include <functional>

#include "shell/gtk_shell.h"

namespace tarvilo {

namespace {

constexpr guint kPageFlushTimeoutMs = 4000;
constexpr const char* kCloseReady = "tarvilo-close-ready";
constexpr const char* kClosePending = "tarvilo-close-pending";

// Shared by the script's answer and the time-out; whichever comes first
// finishes, the other only releases its reference.
struct PageFlush {
  GCancellable* cancel = g_cancellable_new();
  guint timeout = 0;
  int refs = 2;
  bool finished = false;
  std::function<void()> then;
};

void release(PageFlush* f) {
  if (--f->refs > 0) return;
  g_object_unref(f->cancel);
  delete f;
}

void finish(PageFlush* f) {
  if (f->finished) return;
  f->finished = true;
  if (f->timeout) {
    g_source_remove(f->timeout);
    f->timeout = 0;
    release(f);
  }
  g_cancellable_cancel(f->cancel);
  auto then = std::move(f->then);
  then();
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<PageFlush*>(data);
  // A page without the hook, a failing hook or a cancelled call all close.
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  finish(f);
  release(f);
}

gboolean on_timeout(gpointer data) {
  auto* f = static_cast<PageFlush*>(data);
  f->timeout = 0;
  finish(f);
  release(f);
  return G_SOURCE_REMOVE;
}

void after_page_flush(WebKitWebView* view, std::function<void()> then) {
  auto* f = new PageFlush{};
  f->then = std::move(then);
  f->timeout = g_timeout_add(kPageFlushTimeoutMs, on_timeout, f);
  static constexpr char kBody[] =
      "const hook = window.__tarviloBeforeClose;\n"
      "if (typeof hook === 'function') await hook();\n"
      "return true;";
  webkit_web_view_call_async_javascript_function(view, kBody, -1, nullptr, nullptr, nullptr, f->cancel,
                                                 on_script_done, f);
}

}  // namespace

bool hold_close_for_page(GtkWindow* window, WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(window), kCloseReady)) return false;
  if (g_object_get_data(G_OBJECT(window), kClosePending)) return true;
  g_object_set_data(G_OBJECT(window), kClosePending, GINT_TO_POINTER(1));
  g_object_ref(window);
  after_page_flush(view, [window] {
    g_object_set_data(G_OBJECT(window), kCloseReady, GINT_TO_POINTER(1));
    gtk_window_close(window);
    g_object_unref(window);
  });
  return true;
}

void quit_after_page_flush(GApplication* app, WebKitWebView* view) {
  g_object_ref(app);
  after_page_flush(view, [app] {
    g_application_quit(app);
    g_object_unref(app);
  });
}

}  // namespace tarvilo
