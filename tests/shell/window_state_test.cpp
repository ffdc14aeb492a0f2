/*
 * Checks how window sizes are saved and loaded as JSON, and how opening_geometry combines a saved
 * state with the configured size. The file tests share a fixture with a scratch folder for each
 * test; the geometry tests pass their states in directly and touch no file.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

class WindowStateTest : public ::testing::Test {
 protected:
  // Opening a stream does not create folders, so the parent is made first. Each call replaces the
  // previous text.
  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  testing::ScratchDir dir_{"tarvilo-window-state-"};
  // Must stay below dir_, because members are initialised in the order they are declared and this
  // one uses the folder.
  std::filesystem::path file_ = dir_ / "nested" / ".window-state.json";
};

TEST_F(WindowStateTest, SavesAndLoadsSizeAndMaximisedState) {
  WindowStates states{{"main", {1400, 900, false}}, {"settings", {700, 520, true}}};
  // Nothing has created "nested" at this point, so saving has to make the folder itself.
  ASSERT_TRUE(save_window_states(file_, states));
  auto back = load_window_states(file_);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["main"].width, 1400);
  EXPECT_EQ(back["main"].height, 900);
  EXPECT_FALSE(back["main"].maximized);
  EXPECT_TRUE(back["settings"].maximized);
  auto text = read_file(file_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"x\""), std::string::npos) << "positions are not kept";
}

// Loading reports no error; whatever cannot be used yields an empty map. That covers unreadable
// JSON, a wrong outer type, and entries whose width is text or negative.
TEST_F(WindowStateTest, BrokenFilesGiveNoSavedState) {
  EXPECT_TRUE(load_window_states(file_).empty()) << "missing file";
  const char* broken[] = {"", "{", "[1,2]", "{\"main\": 5}", "{\"main\": {\"width\": \"a\", \"height\": 3}}",
                          "{\"main\": {\"width\": -5, \"height\": 3}}"};
  for (const char* text : broken) {
    write(text);
    EXPECT_TRUE(load_window_states(file_).empty()) << text;
  }
}

// "compare" has no width and is dropped by itself, without costing "main" its state.
TEST_F(WindowStateTest, KeepsGoodEntriesBesideBadOnes) {
  write(R"({"main": {"width": 1000, "height": 700, "maximized": true}, "compare": {"height": 3}})");
  auto states = load_window_states(file_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states["main"].width, 1000);
  EXPECT_TRUE(states["main"].maximized);
}

// Which saved state a new window takes, by the facility's flags. The
// application runs with size and maximised state only.
struct OpeningCase {
  const char* what;
  const char* label;
  unsigned flags;
  WindowGeometry expected;
};

class OpeningGeometryTest : public ::testing::TestWithParam<OpeningCase> {};

// The configured geometry is 1400 by 900 and the minimum 800 by 600. The saved 300 by 200 of
// "settings" is therefore raised to 800 by 600, while "main" takes its saved 1000 by 700 only if
// the flags include the size.
TEST_P(OpeningGeometryTest, RestoresWhatTheFlagsKeep) {
  const WindowStates saved{{"main", {1000, 700, true}}, {"settings", {300, 200, false}}};
  const auto& c = GetParam();
  WindowGeometry g = opening_geometry(c.label, WindowGeometry{1400, 900, false}, 800, 600, saved, c.flags);
  EXPECT_EQ(g.width, c.expected.width) << c.what;
  EXPECT_EQ(g.height, c.expected.height) << c.what;
  EXPECT_EQ(g.maximized, c.expected.maximized) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpeningGeometryTest,
    ::testing::Values(OpeningCase{"size and maximised state", "main", kWindowStateFlags, {1000, 700, true}},
                    OpeningCase{"nothing saved: the configured size", "compare", kWindowStateFlags, {1400, 900, false}},
                    OpeningCase{"a saved size below the minimum", "settings", kWindowStateFlags, {800, 600, false}},
                    OpeningCase{"size only", "main", kStateSize, {1000, 700, false}},
                    OpeningCase{"maximised state only", "main", kStateMaximized, {1400, 900, true}},
                    OpeningCase{"position and visibility restore no size", "main",
                                kStatePosition | kStateVisible, {1400, 900, false}}));

TEST(WindowStateFlags, KeepSizeAndMaximisedStateOnly) {
  // Pins the number itself: 5 is two bits, 4 and 1, and the loop shows that neither belongs to the
  // other four flags.
  EXPECT_EQ(kWindowStateFlags, 5u);
  for (unsigned bit : {kStatePosition, kStateVisible, kStateDecorations, kStateFullscreen})
    EXPECT_EQ(kWindowStateFlags & bit, 0u) << bit;
  EXPECT_EQ(kWindowStateFile, ".window-state.json");
}

}  // namespace
}  // namespace tarvilo
