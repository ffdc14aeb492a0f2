// Outside bytes through the record reader and the JPEG splitter: thousands of
// deterministic mutations of valid inputs must each give a value or an error
// text, never a crash (run under the sanitizer build to catch memory faults).
#include <gtest/gtest.h>

#include <random>

#include "jpeg_fixture.h"
#include "records/jpeg_segments.h"
#include "records/sidecar.h"

namespace tarvilo {
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits && !s.empty(); ++k) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, 1, "{}[]\",:0-e.\\u"[rng() % 14]); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

TEST(Robustness, RecordTextMutations) {
  Sidecar s;
  s.rating = 3;
  s.label = "red";
  s.develop.nikon = NikonDevelop{};
  s.transform.crop = CropRect{0.1f, 0.2f, 0.3f, 0.4f};
  const std::string seed = sidecar_to_pretty_json(s);
  std::mt19937 rng(7);
  int ok = 0;
  for (int i = 0; i < 20000; ++i) {
    auto r = sidecar_from_text(mutate(seed, rng));
    if (r) {
      ++ok;
      // Whatever reads also writes and reads back.
      auto back = sidecar_from_text(sidecar_to_json(normalize_sidecar(*r)));
      ASSERT_TRUE(back);
    } else {
      ASSERT_FALSE(r.error().empty());
    }
  }
  EXPECT_GT(ok, 0);
}

TEST(Robustness, JpegSegmentMutations) {
  const std::string seed = testing::insert_after_soi(testing::encode_jpeg(24, 16),
                                                     testing::app_segment(0xE1, testing::exif_payload()));
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = mutate(seed, rng);
    auto r = split_jpeg_segments(bytes);
    if (r) {
      ASSERT_TRUE(join_jpeg_segments(*r));
    }
  }
}

}  // namespace
}  // namespace tarvilo
