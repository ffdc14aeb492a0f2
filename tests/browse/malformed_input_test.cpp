// Outside bytes never crash a reader: every prefix and a fixed set of byte
// flips of valid inputs go through the capture-time reader and the cache
// file reader (run under the sanitizers in CI's sanitizer build).
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "browse/capture_time.h"
#include "browse/taken_at_cache.h"
#include "exif/tiff.h"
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

constexpr int64_t k20240501_123456 = 1714566896;
constexpr int64_t k20200101_000000 = 1577836800;

// The EXIF walk's refusals: one of its own texts, never anything else.
bool is_walk_refusal(const std::string& text) {
  static const std::regex known(
      "no EXIF data(: unrecognised container| in the (JPEG|PNG|WebP|HEIF) file|: cannot read the file)|"
      "not a TIFF structure: .*|.*\\(os error [0-9]+\\)");
  return std::regex_match(text, known);
}

TEST(MalformedInput, CaptureTimeReaderSurvivesCutAndFlippedFiles) {
  testing::TempDir dir;
  const testing::Bytes tiff = testing::camera_tiff("2024:05:01 12:34:56", "2020:01:01 00:00:00");
  const testing::Bytes inputs[] = {tiff, testing::camera_tiff("2024:05:01 12:34:56", std::nullopt, true),
                                   testing::jpeg_bytes(tiff), testing::png_bytes(tiff), testing::webp_bytes(tiff)};
  const std::string path = dir / "x";
  for (const auto& valid : inputs) {
    testing::write_bytes(path, valid);
    ASSERT_EQ(read_taken_at(path), k20240501_123456);
    size_t dated = 0, cut = 0;
    for (const auto& b : mutations(valid)) {
      const bool is_cut = b.size() < valid.size();
      testing::write_bytes(path, b);
      const auto t = read_taken_at(path);
      if (t) ++dated;
      // A cut file holds no date it did not hold whole: the original's, the
      // DateTime's, or nothing.
      if (is_cut) {
        ++cut;
        EXPECT_TRUE(!t || *t == k20240501_123456 || *t == k20200101_000000) << "cut at " << b.size();
      }
      auto block = exif::read_exif_block_file(path);
      if (!block) {
        EXPECT_PRED1(is_walk_refusal, block.error()) << "input of " << b.size() << " bytes";
      }
    }
    EXPECT_EQ(cut, valid.size());
    EXPECT_GT(dated, 0u);
  }
}

TEST(MalformedInput, CacheFileReaderSurvivesCutAndFlippedText) {
  const std::string valid =
      R"({"/a.jpg":{"stamp":{"size":10,"modified":[1700000000,5]},"taken_at":42},"/b":{"stamp":{"size":1,"modified":null},"taken_at":null}})";
  const testing::Bytes bytes(valid.begin(), valid.end());
  // The reader's refusals: a JSON error with its place, a document that is
  // no object, or the entry it could not read.
  static const std::regex known(
      "[^\n]* at line [0-9]+ column [0-9]+|the capture-time cache is not an object|"
      "malformed capture-time cache entry: [^]*");
  size_t refused = 0;
  for (const auto& b : mutations(bytes)) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    auto parsed = parse_taken_at_cache(text);
    if (b.size() < bytes.size()) {
      // No prefix of the object is a whole document.
      EXPECT_FALSE(parsed) << text;
    }
    if (!parsed) {
      ++refused;
      EXPECT_TRUE(std::regex_match(parsed.error(), known)) << parsed.error();
    }
  }
  EXPECT_GE(refused, bytes.size());
  auto whole = parse_taken_at_cache(valid);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 2u);
  EXPECT_EQ(whole->at("/a.jpg").taken_at, 42);
  EXPECT_EQ(parse_taken_at_cache("[]").error(), "the capture-time cache is not an object");
  EXPECT_EQ(parse_taken_at_cache(R"({"/a":{"taken_at":1}})").error(), "malformed capture-time cache entry: /a");
  EXPECT_EQ(parse_taken_at_cache(R"({"/a":)").error(), "EOF while parsing a value at line 1 column 6");
}

}  // namespace
}  // namespace tarvilo::browse
