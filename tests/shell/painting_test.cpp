/*
 * Runs has_gpu_render_node on scratch folders and checks that choose_page_painting leaves an
 * existing choice alone. The folder is a parameter, so the result does not depend on the graphics
 * devices of the machine.
 */
#include "shell/painting.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

struct NodeCase {
  const char* name;
  std::vector<std::string> entries;
  bool expected;
};

class RenderNodeTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(RenderNodeTest, OnlyAnOpenableRenderNodeCounts) {
  testing::ScratchDir dri("tarvilo-dri-");
  // Creates an empty ordinary file and closes it within the statement, so it exists before the
  // folder is searched.
  for (const auto& entry : GetParam().entries) std::ofstream(dri / entry) << "";
  EXPECT_EQ(has_gpu_render_node(dri.path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Painting, RenderNodeTest,
                         ::testing::Values(NodeCase{"empty", {}, false},
                                           NodeCase{"card_only", {"card0"}, false},
                                           NodeCase{"render_node", {"card0", "renderD128"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Painting, AMissingFolderHasNoRenderNode) {
  EXPECT_FALSE(has_gpu_render_node("/nonexistent/dri"));
}

TEST(Painting, AChoiceInTheEnvironmentIsKept) {
  // The value "0" must survive as well: being set is what makes it a choice, not being switched
  // on.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", TRUE);
  choose_page_painting();
  EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
  g_unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

}  // namespace
}  // namespace tarvilo
