// The configuration built into the application: who it is, which window the
// shell opens by itself, how the pages are served, what each window may ask of
// the shell and where the updater looks. A constant, built once at start.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo {

struct WindowDefinition {
  std::string label;
  std::string url;  // a page of the embedded files, relative to the page scheme
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool file_drops = true;
};

// Facilities are named "plugin:<kind>|<operation>". A set grants single
// operations ("window|show"), never a whole kind: a page that may show a
// window may not close or hide one.
struct PermissionSet {
  std::string name;
  std::vector<std::string> windows;
  std::vector<std::string> facilities;  // "<kind>|<operation>"
  std::vector<std::string> url_scopes;  // patterns ending in "*" for the opener
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of the minisign public-key text
  std::string install_mode;
};

// A window the front-end opens later, and the one page it shows.
struct PageWindow {
  std::string label;
  std::string url;  // a page of the embedded files, with the query that picks its view
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;  // created at start
  std::vector<PageWindow> page_windows;   // the windows pages may create later
  std::vector<PermissionSet> permissions;
  UpdaterSettings updater;
  bool asset_protocol = true;  // every path: the photos may live anywhere
};

// Whether a page may create a window with this label: only the windows of the
// front-end, never one the shell makes at start.
bool page_may_create_window(const AppConfiguration& config, std::string_view label);

// The page a window created by a page shows: its label's own page, when the
// request names none or names that one. Any other page is refused, so a page
// cannot open the settings view (or any other) in a window that should only
// show the manual; a label no page may create is refused too.
Result<std::string> page_window_url(const AppConfiguration& config, std::string_view label,
                                    std::string_view requested_url);

// The maker's host is a build setting, like the update endpoint.
std::string maker_host();

AppConfiguration build_static_configuration();

// The start-up thread that builds the configuration has this stack.
inline constexpr size_t kStartupThreadStack = 8u * 1024 * 1024;

// Builds the configuration with `build` on its own start-up thread and joins
// it. A thread that cannot be started or joined aborts with a message on
// standard error; a build that fails writes one fixed line to standard error
// and ends the process with status 101.
AppConfiguration configuration_on_startup_thread(AppConfiguration (*build)() = build_static_configuration);

}  // namespace tarvilo
