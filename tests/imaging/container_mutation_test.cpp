// Every parser of outside bytes in the preview and thumbnail paths, fed
// mutated and truncated real files: each answers a value or an error text,
// never a crash or an out-of-bounds read (run under the sanitizers).
#include <random>

#include "imaging/containers.h"
#include "imaging/embedded_preview.h"
#include "imaging/jpeg_segments.h"
#include "imaging/scaled_jpeg.h"
#include "imaging/thumbnails.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// Works on its own copy, so the seed file stays whole for later rounds. The generator is passed by
// reference and moves on, giving each round other damage. Empty input leaves at once, because the
// remainders below would divide by zero.
Bytes mutate(Bytes b, std::mt19937& rng) {
  if (b.empty()) return b;
  switch (rng() % 4) {
    case 0:  // flip a few bytes
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) b[rng() % b.size()] = uint8_t(rng());
      break;
    case 1:  // cut
      // The new length is at most one less than the old and may be 0, so parsers also meet empty
      // input.
      b.resize(rng() % b.size());
      break;
    case 2:  // marker-ish bytes
      for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i) {
        const size_t at = rng() % b.size();
        b[at] = 0xFF;
        // The second byte falls in C0 to FF, the range of JPEG's frame, scan and application
        // markers. The test spares a write past the end when FF lands on the last byte.
        if (at + 1 < b.size()) b[at + 1] = uint8_t(0xC0 + rng() % 64);
      }
      break;
    default: {  // duplicate a slice
      const size_t from = rng() % b.size(), len = std::min<size_t>(b.size() - from, rng() % 64);
      b.insert(b.begin() + ptrdiff_t(rng() % b.size()), b.begin() + ptrdiff_t(from),
               b.begin() + ptrdiff_t(from + len));
    }
  }
  return b;
}

TEST(ContainerMutation, ParsersAnswerValuesOrTexts) {
  fixtures::JpegSpec j;
  j.width = 40;
  j.height = 30;
  j.exif = oriented(3);
  j.icc = fixtures::srgb_icc_profile();
  fixtures::PngSpec p;
  p.srgb_chunk = true;
  p.icc = fixtures::srgb_icc_profile();
  fixtures::WebpSpec w;
  w.icc = fixtures::srgb_icc_profile();
  // The NEF carries the same JPEG inside, which gives the scan for embedded pictures something to
  // find.
  const std::vector<Bytes> seeds = {fixtures::make_jpeg(j), fixtures::make_png(p), fixtures::make_webp(w),
                                    fixtures::make_nef(oriented(6), {fixtures::make_jpeg(j)})};
  // A fixed seed repeats the same 3000 inputs in each run; the four files take turns, 750 rounds
  // each.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    const Bytes b = mutate(seeds[size_t(round) % seeds.size()], rng);
    const auto s = span_of(b);
    // Each input goes to the parsers of all formats, whatever its kind. Follow-up calls run only
    // on a parse that succeeded.
    if (auto segs = parse_jpeg_segments(s)) {
      (void)jpeg_icc_profile(*segs);
      (void)has_four_components(*segs);
      (void)serialize_jpeg(*segs);
    } else {
      EXPECT_FALSE(segs.error().empty());
    }
    auto e = embed_orientation(s, 6);
    if (!e) {
      EXPECT_FALSE(e.error().empty());
    }
    if (auto chunks = parse_png_chunks(s)) {
      for (const auto& c : *chunks)
        if (c.type_text() == "iCCP") (void)png_iccp_profile(c);
    }
    (void)webp_icc_profile(s);
    (void)scan_embedded_jpegs(s, 0);
    (void)read_raw_orientation(s);
    (void)dng_first_image_preview(s);
    (void)decode_jpeg_scaled(s, 8);
    (void)parse_thumbnail(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
}

}  // namespace
}  // namespace tarvilo::testing
