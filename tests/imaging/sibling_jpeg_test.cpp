// The RAW-to-JPEG sibling map of analysis runs and the extension rules.
#include "imaging/sibling_jpeg.h"

#include "imaging/raw_paths.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

class SiblingMap : public ImagingTest {
 protected:
  // One byte of content is enough, as siblings are matched by name and the JPEG is not opened.
  fs::path touch(const std::string& name) { return photo(name, Bytes{1}); }
};

// Both JPEGs share the RAW's stem; the jpg spelling is preferred to jpeg, and the case of the
// extension does not matter.
TEST_F(SiblingMap, JpgWinsWhateverTheListingOrder) {
  auto raw = touch("IMG_0001.CR2");
  touch("IMG_0001.jpeg");
  auto jpg = touch("IMG_0001.JPG");
  auto map = map_raw_to_sibling_jpeg({raw});
  AnalysisContext ctx;
  ctx.sibling_jpegs = map;
  EXPECT_EQ(sibling_jpeg_for(ctx, raw), jpg);
}

TEST_F(SiblingMap, OnlyJpegsGiveTheOneListedLater) {
  auto raw = touch("IMG_0001.CR2");
  touch("img_0001.jpeg");
  touch("IMG_0001.JPEG");
  std::vector<fs::path> listed;
  // The order of a directory listing is unspecified, so the test lists the folder itself and
  // expects the last entry. It relies on an unchanged folder being listed twice in the same order.
  for (const auto& e : fs::directory_iterator(photos_))
    if (ascii_iequals(path_extension(e.path()).value_or(""), "jpeg")) listed.push_back(e.path());
  // Two names that differ in case alone need a case-sensitive file system; elsewhere the test
  // stops here.
  ASSERT_EQ(listed.size(), 2u);
  AnalysisContext ctx;
  ctx.sibling_jpegs = map_raw_to_sibling_jpeg({raw});
  EXPECT_EQ(sibling_jpeg_for(ctx, raw), photos_ / listed.back().filename());
}

TEST_F(SiblingMap, JpegInputsOfAListedFolderMapToo) {
  auto raw = touch("a.nef");
  auto jpg = touch("a.jpg");
  auto other = touch("b.jpg");
  AnalysisContext ctx;
  // The RAW input makes its folder a listed one, and then the JPEG inputs there get entries as
  // well. Naming the RAW twice does no harm.
  ctx.sibling_jpegs = map_raw_to_sibling_jpeg({raw, jpg, other, raw});
  EXPECT_EQ(sibling_jpeg_for(ctx, raw), jpg);
  EXPECT_EQ(sibling_jpeg_for(ctx, jpg), jpg) << "itself, being the chosen one";
  EXPECT_EQ(sibling_jpeg_for(ctx, other), other);
  // A JPEG in a folder no RAW input named is not mapped.
  auto elsewhere = photo("sub/c.jpg", Bytes{1});
  ctx.sibling_jpegs = map_raw_to_sibling_jpeg({elsewhere});
  EXPECT_FALSE(sibling_jpeg_for(ctx, elsewhere));
}

TEST_F(SiblingMap, PathsCompareComponentByComponent) {
  auto raw = touch("x.arw");
  auto jpg = touch("x.jpg");
  // The doubled slash makes a different string but an equal fs::path, so a map keyed on text would
  // miss one of the two spellings.
  const fs::path spelled = fs::path(photos_.string() + "//") / "x.arw";
  AnalysisContext ctx;
  ctx.sibling_jpegs = map_raw_to_sibling_jpeg({spelled});
  EXPECT_TRUE(sibling_jpeg_for(ctx, raw));
  EXPECT_TRUE(sibling_jpeg_for(ctx, spelled));
  EXPECT_EQ(sibling_jpeg_for(ctx, raw)->filename(), jpg.filename());
}

TEST_F(SiblingMap, UnlistableFoldersAndFoldersNamedJpgAreSkipped) {
  fs::create_directories(photos_ / "d.jpg");
  auto raw = touch("d.dng");
  AnalysisContext ctx;
  ctx.sibling_jpegs = map_raw_to_sibling_jpeg({raw, photos_ / "missing" / "e.nef"});
  // The folder d.jpg has the right name but is not a file, and a folder that cannot be listed adds
  // nothing and raises no error.
  EXPECT_TRUE(ctx.sibling_jpegs.empty());
}

struct ExtCase {
  const char* path;
  // No value means no extension at all, while an empty string stands for a name that ends in a
  // dot.
  std::optional<std::string> ext;
  bool raw, nikon, generic;
};

TEST(RawPaths, ExtensionRulesAndKinds) {
  // The part after the last dot counts, so a.b.3fr gives 3fr. A leading dot starts a hidden name,
  // not an extension, and bytes that are not UTF-8 give none. Nikon and generic RAW exclude each
  // other.
  const std::vector<ExtCase> table = {
      {"/p/photo.NEF", "NEF", true, true, false},   {"/p/photo.nrw", "nrw", true, true, false},
      {"/p/photo.Cr2", "Cr2", true, false, true},   {"/p/photo.dng", "dng", true, false, true},
      {"/p/.nef", std::nullopt, false, false, false}, {"/p/noext", std::nullopt, false, false, false},
      {"/p/a.b.3fr", "3fr", true, false, true},     {"/p/photo.jpeg", "jpeg", false, false, false},
      {"/p/photo.", "", false, false, false},        {"/p/..", std::nullopt, false, false, false},
      {"/p/x.\xff\xfe", std::nullopt, false, false, false}};
  for (const auto& c : table) {
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    const auto lower = ascii_lower(path_extension(c.path).value_or(""));
    EXPECT_EQ(is_raw_extension(lower), c.raw) << c.path;
    EXPECT_EQ(is_nikon_raw_path(c.path), c.nikon) << c.path;
    EXPECT_EQ(is_generic_raw_path(c.path), c.generic) << c.path;
  }
  EXPECT_FALSE(is_raw_extension("NEF")) << "callers lower-case first";
  EXPECT_FALSE(is_raw_extension("nefx"));
}

}  // namespace
}  // namespace tarvilo::testing
