#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

class WindowStateTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  testing::ScratchDir dir_{"tarvilo-window-state-"};
  std::filesystem::path file_ = dir_ / "nested" / ".window-state.json";
};

TEST_F(WindowStateTest, SavesAndLoadsSizeAndMaximisedState) {
  WindowStates states{{"main", {1400, 900, false}}, {"settings", {700, 520, true}}};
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

TEST_F(WindowStateTest, BrokenFilesGiveNoSavedState) {
  EXPECT_TRUE(load_window_states(file_).empty()) << "missing file";
  const char* broken[] = {"", "{", "[1,2]", "{\"main\": 5}", "{\"main\": {\"width\": \"a\", \"height\": 3}}",
                          "{\"main\": {\"width\": -5, \"height\": 3}}"};
  for (const char* text : broken) {
    write(text);
    EXPECT_TRUE(load_window_states(file_).empty()) << text;
  }
}

TEST_F(WindowStateTest, KeepsGoodEntriesBesideBadOnes) {
  write(R"({"main": {"width": 1000, "height": 700, "maximized": true}, "compare": {"height": 3}})");
  auto states = load_window_states(file_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states["main"].width, 1000);
  EXPECT_TRUE(states["main"].maximized);
}

}  // namespace
}  // namespace tarvilo
