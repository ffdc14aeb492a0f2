#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "shell/configuration.h"

namespace tarvilo {
namespace {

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
  if (!s) {
    EXPECT_NE(s.error().find(c.facility), std::string::npos) << "the refusal names the facility: " << s.error();
  }
}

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
        // Pages from anywhere else get nothing, whatever the label.
        AccessCase{"plugin:window|create", "main", "https://example.com", "", false},
        AccessCase{"plugin:window|create", "main", "asset://localhost", "", false},
        AccessCase{"plugin:window|create", "unknown-label", "app://localhost", "", false},
        // Only the test session adds the test facilities.
        AccessCase{"plugin:test|progress", "main", "app://localhost", "", false},
        AccessCase{"not-a-facility", "main", "app://localhost", "", false}));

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
