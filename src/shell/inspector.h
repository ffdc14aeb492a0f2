#pragma once
// WebKit's remote inspector: whether a started program may serve it.

namespace tarvilo {

// The variables through which WebKitGTK (2.50) opens its inspector servers on
// a port of the machine: the remote inspector's own protocol and its pages
// over HTTP ("Inspect" links to every page, with the command bridge in reach).
inline constexpr const char* kInspectorServerVariable = "WEBKIT_INSPECTOR_SERVER";
inline constexpr const char* kInspectorHttpServerVariable = "WEBKIT_INSPECTOR_HTTP_SERVER";

// Removes those variables from the environment unless the build has the
// inspector (`inspector_built`). A WebDriver session (`automation`) keeps
// WEBKIT_INSPECTOR_SERVER: WebKitWebDriver sets it to reach the program. Call
// before the first web view is made; WebKit reads them when its first process
// pool starts, and the web processes inherit what is left.
void close_inspector_servers(bool inspector_built, bool automation);

}  // namespace tarvilo
