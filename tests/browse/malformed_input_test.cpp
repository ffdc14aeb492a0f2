// Outside bytes never crash a reader: every prefix and a fixed set of byte
// flips of valid inputs go through the capture-time reader and the cache
// file reader (run under the sanitizers in CI's sanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "browse/capture_time.h"
#include "browse/taken_at_cache.h"
#include "exif_bytes.h"
#include "temp_dir.h"

namespace tarvilo::browse {
namespace {

std::vector<testing::Bytes> mutations(const testing::Bytes& valid) {
  std::vector<testing::Bytes> out;
  for (size_t n = 0; n < valid.size(); ++n) out.emplace_back(valid.begin(), valid.begin() + ptrdiff_t(n));
  std::mt19937 rng(12345);
  for (int i = 0; i < 400; ++i) {
    testing::Bytes b = valid;
    for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] = uint8_t(rng());
    out.push_back(std::move(b));
  }
  return out;
}

TEST(MalformedInput, CaptureTimeReaderSurvivesCutAndFlippedFiles) {
  testing::TempDir dir;
  const testing::Bytes tiff = testing::camera_tiff("2024:05:01 12:34:56", "2020:01:01 00:00:00");
  const testing::Bytes inputs[] = {tiff, testing::camera_tiff("2024:05:01 12:34:56", std::nullopt, true),
                                   testing::jpeg_bytes(tiff), testing::png_bytes(tiff), testing::webp_bytes(tiff)};
  const std::string path = dir / "x";
  size_t n = 0;
  for (const auto& valid : inputs) {
    for (const auto& b : mutations(valid)) {
      testing::write_bytes(path, b);
      const auto t = read_taken_at(path);  // any answer will do; no crash, no hang
      if (t) ++n;
    }
  }
  EXPECT_GT(n, 0u);
}

TEST(MalformedInput, CacheFileReaderSurvivesCutAndFlippedText) {
  const std::string valid =
      R"({"/a.jpg":{"stamp":{"size":10,"modified":[1700000000,5]},"taken_at":42},"/b":{"stamp":{"size":1,"modified":null},"taken_at":null}})";
  const testing::Bytes bytes(valid.begin(), valid.end());
  for (const auto& b : mutations(bytes)) {
    (void)parse_taken_at_cache(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  EXPECT_TRUE(parse_taken_at_cache(valid));
}

}  // namespace
}  // namespace tarvilo::browse
