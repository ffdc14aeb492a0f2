/*
 * Asks check_shell_access whether a facility may be called, given the permission sets, the window
 * label, the page's origin and, for opening an address, the URL. One table varies all of these; a
 * second fixes the origin and tries each listed facility from five windows. The sets come from
 * build_static_configuration, and grant_test_facilities widens a local copy of them for the test
 * session. The last tests cover the two functions that split a facility name into its parts.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/configuration.h"

namespace tarvilo {
namespace {

// The url is a std::string because some cases build it from maker_host() at run time. It stays
// empty for facilities that take no address.
struct AccessCase {
  const char* facility;
  const char* window;
  const char* origin;
  std::string url;
  bool allowed;
};

class AccessTest : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, FollowsThePermissionSets) {
  const auto config = build_static_configuration();
  const auto& c = GetParam();
  Status s = check_shell_access(config.permissions, c.facility, c.window, c.origin, c.url);
  EXPECT_EQ(s.has_value(), c.allowed) << c.facility << " from " << c.window;
  // error() may be read only when there is no value, so the message is examined for refusals
  // alone. The facility has to appear in it in full, for example "plugin:event|listen".
  if (!s) {
    EXPECT_NE(s.error().find(c.facility), std::string::npos) << "the refusal names the facility: " << s.error();
  }
}

// Built from maker_host() so that the cases follow the configured host instead of repeating it. It
// has no trailing slash, which lets a case append a path, a port or more host text directly.
const std::string kMaker = "https://" + maker_host();

INSTANTIATE_TEST_SUITE_P(
    Table, AccessTest,
    testing::Values(
        AccessCase{"plugin:window|create", "settings", "app://localhost", "", true},
        AccessCase{"plugin:window|create", "main", "app://localhost", "", true},
        AccessCase{"plugin:menu|popup", "settings", "app://localhost", "", true},
        AccessCase{"plugin:event|listen", "compare", "app://localhost", "", true},
        AccessCase{"plugin:dialog|message", "contact-sheet", "app://localhost", "", true},
        // The manual holds no facility at all.
        AccessCase{"plugin:window|create", "manual", "app://localhost", "", false},
        AccessCase{"plugin:event|listen", "manual", "app://localhost", "", false},
        AccessCase{"plugin:menu|popup", "manual", "app://localhost", "", false},
        // What reaches outside is the main window's alone.
        AccessCase{"plugin:updater|check", "main", "app://localhost", "", true},
        AccessCase{"plugin:updater|check", "settings", "app://localhost", "", false},
        AccessCase{"plugin:process|relaunch", "compare", "app://localhost", "", false},
        AccessCase{"plugin:process|relaunch", "main", "app://localhost", "", true},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + "/notes/0.3.2", true},
        AccessCase{"plugin:opener|open_url", "settings", "app://localhost", kMaker + "/notes/0.3.2", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", "http://" + maker_host() + "/x", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + ".evil.example/x", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", "https://other.example/", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", "file:///etc/passwd", false},
        // The scope is checked on the normalised address: one address, on the host.
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + "/\nfile:///etc/passwd", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + "/notes\t", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + "@evil.example/", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker + ":8443/x", false},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", kMaker, true},
        AccessCase{"plugin:opener|open_url", "main", "app://localhost", "HTTPS://" + maker_host() + "/a/../b", true},
        // Pages from anywhere else get nothing, whatever the label.
        AccessCase{"plugin:window|create", "main", "https://example.com", "", false},
        AccessCase{"plugin:window|create", "main", "asset://localhost", "", false},
        AccessCase{"plugin:window|create", "unknown-label", "app://localhost", "", false},
        // Only the test session adds the test facilities.
        AccessCase{"plugin:test|progress", "main", "app://localhost", "", false},
        AccessCase{"not-a-facility", "main", "app://localhost", "", false}));

// Every facility the shell offers, with the windows that may call it. The
// four front-end windows share reading and showing windows, events, menus and
// dialogs; only "main" reaches outside; "manual" gets nothing; and no page may
// hide, close, minimise or keep a window above.
struct GrantCase {
  // The list is complete for its facility: a window left out must be refused.
  const char* facility;
  std::vector<std::string> windows;
};

// These are the labels the permission sets are matched against. "manual" is missing on purpose,
// and the test of the test facilities also uses this list for the windows that gain them.
const std::vector<std::string> kShared = {"main", "compare", "contact-sheet", "settings"};
const std::vector<std::string> kMainOnly = {"main"};
const std::vector<std::string> kNobody = {};

class GrantTest : public testing::TestWithParam<GrantCase> {};

// Tries five windows for each row, so a grant too many fails just as a missing one does. Nothing
// here walks the permission sets, so a new facility is covered only once it has a row in the
// table.
TEST_P(GrantTest, GrantsExactlyTheListedWindows) {
  const auto config = build_static_configuration();
  const auto& c = GetParam();
  // open_url is refused without an address in scope, so this one facility gets a permitted URL;
  // otherwise "main" would fail for the wrong reason. The string_view makes the comparison one of
  // text and not of pointers.
  const std::string url = c.facility == std::string_view("plugin:opener|open_url") ? kMaker + "/notes" : "";
  for (const char* window : {"main", "compare", "contact-sheet", "settings", "manual"}) {
    // The list holds strings, so find compares the characters of the label. For
    // "plugin:updater|check" the list is kMainOnly, which gives true for "main" and false for the
    // other four.
    bool expected = std::find(c.windows.begin(), c.windows.end(), window) != c.windows.end();
    EXPECT_EQ(check_shell_access(config.permissions, c.facility, window, "app://localhost", url).has_value(), expected)
        << c.facility << " from " << window;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GrantTest,
    testing::Values(GrantCase{"plugin:app|info", kShared}, GrantCase{"plugin:event|listen", kShared},
                    GrantCase{"plugin:event|unlisten", kShared}, GrantCase{"plugin:event|emit", kShared},
                    GrantCase{"plugin:event|emit_to", kShared}, GrantCase{"plugin:menu|popup", kShared},
                    GrantCase{"plugin:webview|create", kShared}, GrantCase{"plugin:webview|labels", kShared},
                    GrantCase{"plugin:webview|inner_size", kShared}, GrantCase{"plugin:window|create", kShared},
                    GrantCase{"plugin:window|exists", kShared}, GrantCase{"plugin:window|labels", kShared},
                    GrantCase{"plugin:window|inner_size", kShared}, GrantCase{"plugin:window|is_minimized", kShared},
                    GrantCase{"plugin:window|is_maximized", kShared},
                    GrantCase{"plugin:window|is_fullscreen", kShared}, GrantCase{"plugin:window|is_focused", kShared},
                    GrantCase{"plugin:window|is_visible", kShared}, GrantCase{"plugin:window|title", kShared},
                    GrantCase{"plugin:window|toggle_maximize", kShared},
                    GrantCase{"plugin:window|set_fullscreen", kShared}, GrantCase{"plugin:window|show", kShared},
                    GrantCase{"plugin:window|set_focus", kShared}, GrantCase{"plugin:window|set_title", kShared},
                    GrantCase{"plugin:dialog|message", kShared}, GrantCase{"plugin:dialog|ask", kShared},
                    GrantCase{"plugin:dialog|confirm", kShared}, GrantCase{"plugin:dialog|open", kShared},
                    GrantCase{"plugin:opener|open_url", kMainOnly}, GrantCase{"plugin:process|relaunch", kMainOnly},
                    GrantCase{"plugin:updater|check", kMainOnly}, GrantCase{"plugin:updater|download", kMainOnly},
                    GrantCase{"plugin:updater|install", kMainOnly}, GrantCase{"plugin:updater|close", kMainOnly},
                    GrantCase{"plugin:updater|relaunch", kMainOnly},
                    // Changes of a window that no set grants.
                    GrantCase{"plugin:window|hide", kNobody}, GrantCase{"plugin:window|close", kNobody},
                    GrantCase{"plugin:window|minimize", kNobody}, GrantCase{"plugin:window|unminimize", kNobody},
                    GrantCase{"plugin:window|set_always_on_top", kNobody},
                    GrantCase{"plugin:window|request_attention", kNobody},
                    GrantCase{"plugin:webview|close", kNobody}, GrantCase{"plugin:webview|hide", kNobody},
                    GrantCase{"plugin:test|progress", kNobody}, GrantCase{"plugin:test|answer", kNobody},
                    GrantCase{"plugin:test|menu", kNobody}, GrantCase{"plugin:test|menus_built", kNobody},
                    GrantCase{"plugin:test|folder", kNobody}));

// Hiding and closing a window are granted to nobody in the table above and become available here,
// which shows that the grant comes from grant_test_facilities and not from the static sets.
TEST(TestFacilities, OnlyTheTestSessionMayHideCloseOrStream) {
  // The sets are this test's own copy, so widening them does not reach the configuration other
  // tests build.
  auto sets = build_static_configuration().permissions;
  grant_test_facilities(sets);
  grant_test_facilities(sets);  // granting twice adds nothing twice
  for (const char* facility :
       {"plugin:test|progress", "plugin:test|answer", "plugin:test|menu", "plugin:test|menus_built",
        "plugin:test|folder", "plugin:window|hide", "plugin:window|close"}) {
    for (const auto& window : kShared) EXPECT_TRUE(check_shell_access(sets, facility, window, "app://localhost")) << facility;
    // "manual" stays without facilities even in the test session.
    EXPECT_FALSE(check_shell_access(sets, facility, "manual", "app://localhost")) << facility;
  }
  // Sorting puts equal names side by side, where adjacent_find sees them: a, b, a becomes a, a, b
  // and is reported. It works on a copy, which leaves the order in the set alone. This is what
  // checks the second grant above.
  for (const auto& set : sets) {
    std::vector<std::string> sorted = set.facilities;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << set.name;
  }
  // The extra grant is limited to the listed names; another window operation is still refused.
  EXPECT_FALSE(check_shell_access(sets, "plugin:window|minimize", "main", "app://localhost"));
}

// The operation keeps the kind and the bar, and only "plugin:" goes. A name with nothing after the
// bar or without the prefix gives an empty string, not the input.
TEST(FacilityOperation, DropsThePrefix) {
  EXPECT_EQ(facility_operation("plugin:window|create"), "window|create");
  EXPECT_EQ(facility_operation("plugin:window|"), "");
  EXPECT_EQ(facility_operation("window|create"), "");
}

// The kind is the text between "plugin:" and the bar. It is empty unless the prefix, the kind and
// the operation are all present, so "plugin:|x" and "plugin:window|" give nothing, and neither
// does a plain command name such as "load_sidecar".
TEST(FacilityKind, SplitsTheName) {
  EXPECT_EQ(facility_kind("plugin:window|create"), "window");
  EXPECT_EQ(facility_kind("plugin:updater|check"), "updater");
  EXPECT_EQ(facility_kind("plugin:|x"), "");
  EXPECT_EQ(facility_kind("plugin:window|"), "");
  EXPECT_EQ(facility_kind("window|create"), "");
  EXPECT_EQ(facility_kind("load_sidecar"), "");
}

}  // namespace
}  // namespace tarvilo
