// Which file an analysis decodes: the photo itself, the camera's JPEG beside
// a RAW file, or a RAW file's cached preview (which marks the cache for a
// prune), and the error of a preview that cannot be made.
#include <gtest/gtest.h>

#include "similarity/analysis_input.h"
#include "similarity_test_util.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;

class AnalysisInputTest : public testing::SimilarityTest {
 protected:
  fixtures::Bytes nef() const {
    return fixtures::make_nef({}, {fixtures::make_jpeg({.width = 1600, .height = 1200, .quality = 70})});
  }
};

TEST_F(AnalysisInputTest, WhichFileIsDecoded) {
  const auto jpeg = write("a.jpg", fixtures::make_jpeg({}));
  const auto png = write("b.png", fixtures::make_png({}));
  const auto webp = write("c.webp", fixtures::make_webp({}));
  const auto paired = write("DSC_0001.NEF", nef());
  const auto sibling = write("DSC_0001.JPG", fixtures::make_jpeg({}));
  const auto alone = write("DSC_0002.NEF", nef());
  const auto upper = write("DSC_0003.NeF", nef());
  const auto dot_only = write(".nef", fixtures::make_jpeg({}));
  struct Case {
    fs::path path;
    std::optional<fs::path> want;  // none: a preview in the cache folder
    bool prune_pending;
  };
  const std::vector<Case> cases = {
      {jpeg, jpeg, false},   {png, png, false},         {webp, webp, false},       {paired, sibling, false},
      {alone, std::nullopt, true}, {upper, std::nullopt, true}, {dot_only, dot_only, false},
  };
  const std::vector<fs::path> run = {jpeg, png, webp, paired, alone, upper, dot_only};
  for (const auto& c : cases) {
    AnalysisContext context{map_raw_to_sibling_jpeg(run), AnalysisPrune{}};
    auto input = analysis_input(c.path, context);
    ASSERT_TRUE(input) << c.path << ": " << input.error();
    if (c.want) {
      EXPECT_EQ(*input, *c.want) << c.path;
    } else {
      EXPECT_EQ(input->parent_path(), cache_dir()) << c.path;
      EXPECT_TRUE(fs::exists(*input));
    }
    EXPECT_EQ(context.prune.prune_pending.load(), c.prune_pending) << c.path;
  }
}

TEST_F(AnalysisInputTest, PreviewFailureIsAnsweredAndTheOwnFileTried) {
  const auto broken = write("broken.tif", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0});
  AnalysisContext context{{}, AnalysisPrune{}};
  auto input = analysis_input(broken, context);
  ASSERT_FALSE(input);
  EXPECT_FALSE(context.prune.prune_pending.load());
  EXPECT_FALSE(decode_for_analysis(broken, context, 0));
  // A NEF whose preview is the camera's JPEG decodes through that JPEG.
  const auto alone = write("DSC_0009.NEF", nef());
  auto image = decode_for_analysis(alone, context, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1600u);
}

}  // namespace
}  // namespace tarvilo::similarity
