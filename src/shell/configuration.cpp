/*
 * Builds the application's constant configuration and answers which windows a page may open and at
 * which address. At start-up, configuration_on_startup_thread runs a build function, by default
 * build_static_configuration, on a thread with a stack of fixed size, waits for it and hands the
 * finished value to the caller. The two page queries share one lookup, so the answer to "may this
 * window be created" and the address it receives cannot disagree. They read the configuration
 * passed to them and keep no state of their own.
 */
#include "shell/configuration.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/bridge_message.h"

#ifndef TARVILO_MAKER_HOST
#define TARVILO_MAKER_HOST "tarvilo.invalid"
#endif
#ifndef TARVILO_UPDATE_PUBKEY
// No signing key is supplied to development builds: every package is refused.
#define TARVILO_UPDATE_PUBKEY ""
#endif

namespace tarvilo {

// Both the opener's scope and the update endpoint are put together from this value, so defining
// TARVILO_MAKER_HOST for a build moves the two at once.
std::string maker_host() { return TARVILO_MAKER_HOST; }

namespace {

// The result points into config.page_windows, so it is good only while that configuration lives
// and the list is not changed. Null means that no page may create the label.
const PageWindow* page_window(const AppConfiguration& config, std::string_view label) {
  // The start-up windows are searched first: a label present in both lists counts as a start-up
  // window and stays closed to pages. Here "main" gives null, while "manual" passes this loop and
  // is found in the next.
  for (const auto& w : config.windows)
    if (w.label == label) return nullptr;
  for (const auto& w : config.page_windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace

bool page_may_create_window(const AppConfiguration& config, std::string_view label) {
  return page_window(config, label) != nullptr;
}

Result<std::string> page_window_url(const AppConfiguration& config, std::string_view label,
                                    std::string_view requested_url) {
  const PageWindow* w = page_window(config, label);
  // The label and address of the request go through clipped_for_message before they enter an error
  // text; the configured ones are short and go in whole.
  if (!w) return fail("a page cannot create the window \"" + clipped_for_message(label) + "\"");
  // The comparison is exact. For "compare", an empty request or "/?view=compare" yields
  // "/?view=compare"; "/?view=settings" is an error, and so is the right address with anything
  // added to it.
  if (!requested_url.empty() && requested_url != w->url)
    return fail("the window \"" + w->label + "\" shows only its own page " + w->url + ", not " +
                clipped_for_message(requested_url));
  return w->url;
}

AppConfiguration build_static_configuration() {
  AppConfiguration c;
  c.product_name = "Tarvilo";
  c.version = "0.3.1";
  c.identifier = "dev.local.lenscradle";
  // The numbers are width 1400 and height 900, then the minimum of 800 by 600. The flags not given
  // here keep their defaults: resizable, visible, focused and accepting file drops.
  c.windows.push_back(WindowDefinition{"main", "/index.html", "Tarvilo", 1400, 900, 800, 600});
  // An entry here lets pages create the window and fixes its address, but grants it no facility. A
  // new view that talks to the shell must also be named in a permission set below.
  c.page_windows = {{"compare", "/?view=compare"},
                    {"contact-sheet", "/?view=contact-sheet"},
                    {"settings", "/?view=settings"},
                    {"manual", "/manual/index.html"}};
  // The four front-end windows share one broad set; what reaches outside the
  // application (the web, a relaunch, an update) belongs to "main" alone. The
  // manual is in neither set.
  c.permissions.push_back(PermissionSet{"shared",
                                        {"main", "compare", "contact-sheet", "settings"},
                                        {
                                            // application information
                                            "app|info",
                                            // events
                                            "event|listen",
                                            "event|unlisten",
                                            "event|emit",
                                            "event|emit_to",
                                            // menus: the context menus of the views
                                            "menu|popup",
                                            // web views: list them, read their size, and a new
                                            // window with its web view
                                            "webview|labels",
                                            "webview|inner_size",
                                            "webview|create",
                                            "window|create",
                                            // windows: list and read every state ...
                                            "window|exists",
                                            "window|labels",
                                            "window|inner_size",
                                            "window|is_minimized",
                                            "window|is_maximized",
                                            "window|is_fullscreen",
                                            "window|is_focused",
                                            "window|is_visible",
                                            "window|title",
                                            // ... and these changes only: no hiding, closing,
                                            // minimising or keeping above from a page
                                            "window|toggle_maximize",
                                            "window|set_fullscreen",
                                            "window|show",
                                            "window|set_focus",
                                            "window|set_title",
                                            // dialogs
                                            "dialog|message",
                                            "dialog|ask",
                                            "dialog|confirm",
                                            "dialog|open",
                                        },
                                        {}});
  // "main" stands in both sets. The slash before the star in the scope ends the host name, so a
  // longer host that merely begins with the same text does not fit the pattern.
  c.permissions.push_back(PermissionSet{"main-only",
                                        {"main"},
                                        {
                                            "opener|open_url",
                                            "process|relaunch",
                                            "updater|check",
                                            "updater|download",
                                            "updater|install",
                                            // the update's handle and the relaunch into the
                                            // installed program
                                            "updater|close",
                                            "updater|relaunch",
                                        },
                                        {"https://" + maker_host() + "/*"}});
  c.updater.endpoints = {"https://" + maker_host() + "/updates/stable.json"};
  c.updater.public_key = TARVILO_UPDATE_PUBKEY;
  c.updater.install_mode = "passive";
  return c;
}

namespace {

// Shared by the starting thread and the new one without a lock: the new thread writes it before it
// ends, and the starter reads it after the join.
struct StartupBuild {
  AppConfiguration (*build)();
  // Still empty after the join means that the build threw.
  std::optional<AppConfiguration> config;
};

void* run_startup_build(void* data) {
  auto* job = static_cast<StartupBuild*>(data);
  // An exception that left a thread's start function would terminate the process with no word
  // about the configuration. Caught here, it becomes an empty result that the starter reports.
  try {
    job->config = job->build();
  } catch (...) {
    job->config.reset();
  }
  return nullptr;
}

// The pthread calls return their error number instead of setting errno, so the caller passes it
// in. As this does not return, the code after each check can rely on the call having succeeded.
[[noreturn]] void startup_thread_fault(const char* what, int err) {
  std::fprintf(stderr, "failed to %s the start-up thread: %s\n", what, std::strerror(err));
  std::abort();
}

}  // namespace

AppConfiguration configuration_on_startup_thread(AppConfiguration (*build)()) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) startup_thread_fault("prepare", err);
  // The size has to be in the attributes before the thread is created. 8 * 1024 * 1024 is 8388608
  // bytes, whatever the system's default is.
  if (int err = pthread_attr_setstacksize(&attr, kStartupThreadStack); err != 0) startup_thread_fault("prepare", err);
  // The job lives on this function's stack, so the function must not return while the thread runs;
  // the join below ensures that.
  StartupBuild job{build, std::nullopt};
  pthread_t thread;
  int created = pthread_create(&thread, &attr, run_startup_build, &job);
  // The attributes matter only during pthread_create, so they are released before its result is
  // examined, on success and failure alike.
  pthread_attr_destroy(&attr);
  if (created != 0) startup_thread_fault("spawn", created);
  if (int err = pthread_join(thread, nullptr); err != 0) startup_thread_fault("join", err);
  if (!job.config) {
    std::fputs("the static configuration failed while being created\n", stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  // The explicit move is needed because the value is a part of job and not a local variable of its
  // own, which a return would move by itself.
  return std::move(*job.config);
}

}  // namespace tarvilo
