// A deterministic sweep of damaged files through every decoder and the EXIF
// reader: flipped bytes, overwritten length and size fields, cuts. None may
// crash or hang; each either decodes or answers a text. (Run under the
// sanitizer build this is the cheap stand-in for a fuzzer.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "exif/dump.h"
#include "exif/tiff.h"
#include "exif/tiff_writer.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

using fixtures::Bytes;

Bytes mutate(const Bytes& in, std::mt19937& rng) {
  Bytes b = in;
  if (b.empty()) return b;
  auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  // Half of the damage goes to the first 256 bytes, where the headers are.
  auto pos = [&] { return rng() % 2 ? pick(std::min<size_t>(b.size(), 256)) : pick(b.size()); };
  switch (rng() % 4) {
    case 0:  // a few random bytes
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) b[pos()] = uint8_t(rng());
      break;
    case 1: {  // a 16- or 32-bit field set to an extreme
      static constexpr uint8_t extremes[] = {0x00, 0xFF, 0x7F, 0x80};
      const size_t at = pos();
      const uint8_t v = extremes[rng() % 4];
      for (size_t i = at; i < std::min(b.size(), at + 2 + 2 * (rng() % 2)); ++i) b[i] = v;
      break;
    }
    case 2:  // cut
      b.resize(pick(b.size()));
      break;
    default:  // a block of bytes repeated over the file (markers, boxes)
      if (b.size() > 16) {
        const size_t from = pick(b.size() - 8), to = pick(b.size() - 8);
        std::copy(b.begin() + long(from), b.begin() + long(from + 8), b.begin() + long(to));
      }
  }
  return b;
}

TEST(CodecsMutation, DamagedFilesNeverCrash) {
  std::vector<std::pair<const char*, Bytes>> bases = {
      {"jpeg", fixtures::make_jpeg({.width = 48, .height = 32, .exif = fixtures::ExifSpec{.orientation = 6}})},
      {"cmyk progressive jpeg",
       fixtures::make_jpeg({.width = 40, .height = 24, .color = fixtures::JpegColor::ycck, .progressive = true})},
      {"png", fixtures::make_png({.width = 40, .height = 24, .channels = 4, .bit_depth = 16,
                                  .icc = fixtures::srgb_icc_profile()})},
      {"tiff", fixtures::make_tiff({.width = 40, .height = 24, .bit_depth = 16, .order = exif::ByteOrder::big,
                                    .rows_per_strip = 7, .exif = {.orientation = 3}})},
      {"webp", fixtures::make_webp({.width = 40, .height = 24, .exif = fixtures::ExifSpec{.orientation = 2}})},
      {"webp lossless", fixtures::make_webp({.width = 40, .height = 24, .alpha = true, .lossless = true})},
      {"nef", fixtures::make_nef({.orientation = 6, .date_time_original = "2024:05:01 12:34:56"},
                                 {fixtures::make_jpeg({.width = 32, .height = 16})})},
  };
  if (fixtures::heif_encoder_available(false))
    bases.push_back({"heic", fixtures::make_heif({.width = 40, .height = 24, .alpha = true,
                                                  .exif = fixtures::ExifSpec{.orientation = 5}})});
  if (fixtures::heif_encoder_available(true)) bases.push_back({"avif", fixtures::make_heif({.width = 40, .height = 24, .avif = true})});
  // TARVILO_MUTATIONS and TARVILO_MUTATION_SEED widen the sweep for a long
  // run by hand; the default keeps the suite quick.
  const char* count_env = std::getenv("TARVILO_MUTATIONS");
  const char* seed_env = std::getenv("TARVILO_MUTATION_SEED");
  const int count = count_env ? std::atoi(count_env) : 300;
  std::mt19937 rng(seed_env ? unsigned(std::atol(seed_env)) : 20241217u);
  for (const auto& [name, base] : bases) {
    SCOPED_TRACE(name);
    for (int i = 0; i < count; ++i) {
      const Bytes b = mutate(base, rng);
      auto img = decode_image(b);
      if (img) {
        ASSERT_EQ(img->pixels.size(), img->row_bytes() * img->height);
      } else {
        ASSERT_FALSE(img.error().empty());
      }
      (void)probe_image(b);
      const uint16_t o = exif::read_exif_orientation(b);
      ASSERT_GE(o, 1);
      ASSERT_LE(o, 8);
      (void)exif::read_capture_dates(b);
      if (auto block = exif::find_exif_block(b)) {
        if (auto reader = exif::TiffReader::open(*block)) {
          if (auto tree = exif::copy_tiff_tree(*reader)) (void)exif::write_tiff(*tree);
          (void)exif::dump_tiff(*reader);
          if (auto chain = reader->ifd_chain())
            for (const auto& ifd : *chain) (void)reader->sub_ifds(ifd);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvilo::codecs
