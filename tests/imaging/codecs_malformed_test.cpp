// Broken and hostile files: every one answers an error text, nothing
// crashes, and declared sizes beyond the cap are refused before allocating.
#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

using fixtures::Bytes;
using fixtures::Kind;

Result<Image> decode_as(Kind kind, std::span<const uint8_t> bytes) {
  switch (kind) {
    case Kind::jpeg: return decode_jpeg(bytes);
    case Kind::png: return decode_png(bytes);
    case Kind::tiff: return decode_tiff(bytes);
    case Kind::webp: return decode_webp(bytes);
    case Kind::heif:
    case Kind::avif: return decode_heif(bytes);
    case Kind::exif: break;
  }
  return fail("not an image kind");
}

class Malformed : public ::testing::TestWithParam<fixtures::MalformedCase> {};

TEST_P(Malformed, AnswersAnErrorText) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.fault);
  auto direct = decode_as(c.kind, c.bytes);
  ASSERT_FALSE(direct) << "decoded " << direct->width << " x " << direct->height;
  EXPECT_FALSE(direct.error().empty());
  auto sniffed = decode_image(c.bytes);
  ASSERT_FALSE(sniffed);
  EXPECT_FALSE(sniffed.error().empty());
  (void)probe_image(c.bytes);  // may succeed on a good header; must not crash
  // Every prefix of the file fails cleanly too.
  for (size_t n : {size_t(0), size_t(1), c.bytes.size() / 4, c.bytes.size() / 2})
    EXPECT_FALSE(decode_as(c.kind, std::span(c.bytes).first(std::min(n, c.bytes.size()))));
}

std::vector<fixtures::MalformedCase> image_cases() {
  std::vector<fixtures::MalformedCase> out;
  for (auto& c : fixtures::malformed_cases())
    if (c.kind != Kind::exif) out.push_back(std::move(c));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, Malformed, ::testing::ValuesIn(image_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CodecsLimits, AbsurdDeclaredSizesAreRefused) {
  for (const auto& c : fixtures::malformed_cases()) {
    if (c.name.find("huge") == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    auto img = decode_image(c.bytes);
    ASSERT_FALSE(img);
    // libpng refuses 100000-pixel sides itself; the others hit our cap.
    if (c.kind != Kind::png) {
      EXPECT_NE(img.error().find("image too large to decode"), std::string::npos) << img.error();
    }
  }
}

// A valid file, but split into over a thousand scans: each costs a pass over
// the coefficients, so a small file could take minutes. Refused instead.
TEST(CodecsLimits, ScanFloodIsRefused) {
  const Bytes flood = fixtures::make_jpeg({.width = 64, .height = 48, .thousand_scans = true});
  for (unsigned scale : {1u, 8u}) EXPECT_EQ(decode_jpeg(flood, {.scale_eighths = scale}).error(), "JPEG has more than 500 scans");
  // The header alone is fine: probing does not read the scans.
  EXPECT_TRUE(probe_jpeg(flood));
  // An ordinary progressive file has about ten.
  EXPECT_TRUE(decode_jpeg(fixtures::make_jpeg({.progressive = true})));
}

TEST(CodecsLimits, EveryDecoderChecksTheCapBeforeDecoding) {
  std::vector<std::pair<const char*, Bytes>> files = {
      {"jpeg", fixtures::make_jpeg({})},
      {"cmyk jpeg", fixtures::make_jpeg({.color = fixtures::JpegColor::cmyk})},
      {"png", fixtures::make_png({})},
      {"tiff", fixtures::make_tiff({})},
      {"webp", fixtures::make_webp({})},
  };
  if (fixtures::heif_encoder_available(false)) files.push_back({"heic", fixtures::make_heif({})});
  if (fixtures::heif_encoder_available(true)) files.push_back({"avif", fixtures::make_heif({.avif = true})});
  // 64 x 48 = 3072 pixels.
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto refused = decode_image(bytes, {.max_pixels = 3071});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "image too large to decode: 64 x 48 pixels (limit 3071)");
    EXPECT_TRUE(decode_image(bytes, {.max_pixels = 3072}));
  }
}

TEST(CodecsLimits, EncodersRefuseEmptyPictures) {
  Image empty;
  EXPECT_EQ(encode_png(empty).error(), "image has no pixels");
  EXPECT_EQ(encode_jpeg(empty).error(), "image has no pixels");
  Image short_buffer;
  short_buffer.width = 10;
  short_buffer.height = 10;
  short_buffer.channels = 3;
  short_buffer.pixels.resize(10);
  EXPECT_FALSE(encode_png(short_buffer));
  EXPECT_FALSE(encode_jpeg(short_buffer));
}

}  // namespace
}  // namespace tarvilo::codecs
