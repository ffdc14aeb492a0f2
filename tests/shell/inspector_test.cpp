/*
 * Sets two environment variables, calls close_inspector_servers with a pair of flags and reads
 * back through g_getenv which variables are left. The table starts with both set and the last test
 * with neither. The environment belongs to the whole process, so the tests put both variables in a
 * known state first.
 */
#include "shell/inspector.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace tarvilo {
namespace {

struct InspectorCase {
  const char* name;
  bool inspector_built;
  bool automation;
  bool server_kept;
  bool http_server_kept;
};

class InspectorServers : public ::testing::TestWithParam<InspectorCase> {};

// Both variables set as a user's environment could set them: only a build
// with the inspector keeps both, and a WebDriver session only the channel its
// driver uses.
TEST_P(InspectorServers, AreClosedUnlessBuiltIn) {
  const auto& c = GetParam();
  // TRUE replaces a value inherited from the process that started the tests.
  g_setenv(kInspectorServerVariable, "127.0.0.1:40001", TRUE);
  g_setenv(kInspectorHttpServerVariable, "127.0.0.1:40002", TRUE);
  close_inspector_servers(c.inspector_built, c.automation);
  // Only presence is compared, not the text of the value.
  EXPECT_EQ(g_getenv(kInspectorServerVariable) != nullptr, c.server_kept);
  EXPECT_EQ(g_getenv(kInspectorHttpServerVariable) != nullptr, c.http_server_kept);
  // A failed EXPECT does not end the test, so this clean-up still runs.
  g_unsetenv(kInspectorServerVariable);
  g_unsetenv(kInspectorHttpServerVariable);
}

INSTANTIATE_TEST_SUITE_P(Table, InspectorServers,
                         ::testing::Values(InspectorCase{"shipped", false, false, false, false},
                                           InspectorCase{"webdriver_session", false, true, true, false},
                                           InspectorCase{"inspector_build", true, false, true, true},
                                           InspectorCase{"inspector_build_webdriver", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A variable set to an empty string would fail here, because g_getenv gives null only for an
// absent one.
TEST(InspectorServers, NothingSetStaysUnset) {
  g_unsetenv(kInspectorServerVariable);
  g_unsetenv(kInspectorHttpServerVariable);
  close_inspector_servers(false, false);
  EXPECT_EQ(g_getenv(kInspectorServerVariable), nullptr);
  EXPECT_EQ(g_getenv(kInspectorHttpServerVariable), nullptr);
}

}  // namespace
}  // namespace tarvilo
