/*
 * Pins the built-in configuration to exact values and checks two things that depend on it: which
 * page a window label may open, and how the configuration is built at start-up. The value tests
 * build a fresh copy each and compare it field by field. The start-up tests pass their own build
 * functions to configuration_on_startup_thread, one that measures its stack and one that throws,
 * to observe the thread from inside and the process exit from outside.
 */
#include "shell/configuration.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace tarvilo {
namespace {

// The configuration built into the application, value by value.
TEST(StaticConfiguration, NamesTheApplication) {
  const auto c = build_static_configuration();
  // The endpoint row reads the first element only when the list is not empty, so a missing
  // endpoint shows as a failed row and not as an out-of-range read.
  struct Row {
    const char* what;
    std::string actual;
    std::string expected;
  } rows[] = {
      {"product name", c.product_name, "Tarvilo"},
      {"version", c.version, "0.3.1"},
      {"identifier", c.identifier, "dev.local.lenscradle"},
      {"update endpoint", c.updater.endpoints.empty() ? "" : c.updater.endpoints[0],
       "https://" + maker_host() + "/updates/stable.json"},
      {"install mode", c.updater.install_mode, "passive"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
  EXPECT_EQ(c.updater.endpoints.size(), 1u) << "one fixed endpoint, the same for every installation";
  EXPECT_TRUE(c.asset_protocol) << "every path reaches the pages";
}

TEST(StaticConfiguration, CreatesOnlyTheMainWindow) {
  const auto c = build_static_configuration();
  // This has to stop the test on failure, because the next line takes the first window by
  // reference.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowDefinition& w = c.windows[0];
  struct Row {
    const char* what;
    // Booleans share the int column with the sizes, so true is compared as 1.
    int actual;
    int expected;
  } rows[] = {
      {"width", w.width, 1400},       {"height", w.height, 900},          {"minimum width", w.min_width, 800},
      {"minimum height", w.min_height, 600}, {"resizable", w.resizable, true}, {"visible", w.visible, true},
      {"focused", w.focused, true},   {"file drops", w.file_drops, true},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarvilo");
  EXPECT_EQ(w.url, "/index.html") << "the page without a query shows the main view";
}

TEST(StaticConfiguration, HasTheTwoPermissionSets) {
  const auto c = build_static_configuration();
  ASSERT_EQ(c.permissions.size(), 2u);
  // The sets are compared by position, and so are the labels inside them, so reordering either one
  // fails here even if the permissions stay the same.
  EXPECT_EQ(c.permissions[0].windows, (std::vector<std::string>{"main", "compare", "contact-sheet", "settings"}));
  EXPECT_TRUE(c.permissions[0].url_scopes.empty());
  EXPECT_EQ(c.permissions[1].windows, (std::vector<std::string>{"main"}));
  EXPECT_EQ(c.permissions[1].url_scopes, (std::vector<std::string>{"https://" + maker_host() + "/*"}));
}

// Each window a page may create shows its own page and no other.
struct PageCase {
  const char* label;
  const char* requested;
  const char* expected;  // nullptr: refused
};

class PageWindowUrl : public ::testing::TestWithParam<PageCase> {};

// An accepted request must return exactly the label's own page. A refused one must name the label
// in its error, so the message tells which window was meant.
TEST_P(PageWindowUrl, IsTheLabelsOwnPage) {
  const auto c = build_static_configuration();
  const auto& p = GetParam();
  auto url = page_window_url(c, p.label, p.requested);
  if (p.expected) {
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, p.expected);
  } else {
    ASSERT_FALSE(url) << *url;
    EXPECT_NE(url.error().find(p.label), std::string::npos) << "the refusal names the window: " << url.error();
  }
}

// The requested address is matched as a whole. A settings address with a second view parameter is
// refused although it begins correctly, and so is a manual path that climbs out with "..". An
// empty request means the label's own page, but only for a label that pages may create.
INSTANTIATE_TEST_SUITE_P(
    Table, PageWindowUrl,
    ::testing::Values(PageCase{"compare", "/?view=compare", "/?view=compare"},
                      PageCase{"contact-sheet", "/?view=contact-sheet", "/?view=contact-sheet"},
                      PageCase{"settings", "/?view=settings", "/?view=settings"},
                      PageCase{"manual", "/manual/index.html", "/manual/index.html"},
                      // No page asked for: the label's own.
                      PageCase{"manual", "", "/manual/index.html"},
                      PageCase{"settings", "", "/?view=settings"},
                      // Another page under a label, or another spelling of one.
                      PageCase{"manual", "/index.html?view=settings", nullptr},
                      PageCase{"manual", "/?view=settings", nullptr},
                      PageCase{"compare", "/?view=settings", nullptr},
                      PageCase{"settings", "/index.html", nullptr},
                      PageCase{"settings", "/?view=settings&view=compare", nullptr},
                      PageCase{"manual", "/manual/index.html/../../index.html", nullptr},
                      PageCase{"manual", "https://example.com/", nullptr},
                      // Labels no page may create.
                      PageCase{"main", "/index.html", nullptr},
                      PageCase{"updater", "", nullptr}));

// What the start-up thread saw of its own stack.
size_t g_seen_stack = 0;

// Runs on the start-up thread, where pthread_self names that thread and not the test's. If the
// query fails, the recorded size stays 0 and the test fails. The attributes are destroyed only
// after a successful query, which is what initialised them.
AppConfiguration measuring_build() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_seen_stack);
    pthread_attr_destroy(&attr);
  }
  return build_static_configuration();
}

AppConfiguration failing_build() { throw std::runtime_error("broken"); }

TEST(StartupThread, BuildsWithAnEightMebibyteStack) {
  // Cleared first, so that a size left by an earlier run cannot satisfy the check.
  g_seen_stack = 0;
  AppConfiguration c = configuration_on_startup_thread(measuring_build);
  EXPECT_EQ(c.product_name, "Tarvilo");
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(g_seen_stack, kStartupThreadStack);
  EXPECT_EQ(kStartupThreadStack, 8u * 1024 * 1024);
}

TEST(StartupThreadDeathTest, AFailedBuildEndsWithStatus101AndOneLine) {
  // The threadsafe style starts the test program afresh for the child, so the child does not
  // inherit a fork of a process that may already have run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so any further output on standard error, such as the
  // exception's own text, fails the test.
  EXPECT_EXIT(configuration_on_startup_thread(failing_build), testing::ExitedWithCode(101),
              "^the static configuration failed while being created\n$");
}

}  // namespace
}  // namespace tarvilo
