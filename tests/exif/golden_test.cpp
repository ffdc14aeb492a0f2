// Golden listings of the generated RAW files: a change in the writer or the
// reader shows up as a readable diff. TARVILO_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "exif/dump.h"
#include "fixtures/fixtures.h"

namespace tarvilo::exif {
namespace {

using fixtures::Bytes;

void check_golden(const std::string& name, const Bytes& file) {
  auto reader = TiffReader::open(file);
  ASSERT_TRUE(reader) << reader.error();
  const std::string text = dump_tiff(*reader);
  const std::filesystem::path path = std::filesystem::path(TARVILO_SOURCE_DIR) / "tests/exif/golden" / (name + ".txt");
  if (std::getenv("TARVILO_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with TARVILO_UPDATE_GOLDEN=1)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

TEST(ExifGolden, GeneratedRawFiles) {
  const fixtures::ExifSpec spec{.orientation = 6, .date_time = "2024:05:01 12:00:00",
                                .date_time_original = "2024:05:01 12:34:56"};
  // A fixed stand-in for a preview keeps the offsets independent of the
  // JPEG encoder's version.
  Bytes small = {0xFF, 0xD8, 0xFF, 0xD9};
  small.insert(small.begin() + 2, 60, 0xAB);
  check_golden("nef", fixtures::make_nef(spec, {small, small}));
  check_golden("cr2", fixtures::make_cr2(spec, {small, small}));
  check_golden("arw", fixtures::make_arw(spec, {small}));
  check_golden("dng_rgb_first", fixtures::make_dng_rgb_first(16, 12, spec, {small}));
  check_golden("dng_cfa", fixtures::make_dng_cfa(16, 12, spec));
  check_golden("tiff_be16", fixtures::make_tiff({.width = 8, .height = 4, .bit_depth = 16,
                                                 .order = ByteOrder::big, .exif = spec}));
}

}  // namespace
}  // namespace tarvilo::exif
