// The display file with geometry baked in: identity answers, cache keys and
// reuse, normalisation, layouts, portrait RAW previews and every source kind.
#include "imaging/transformed_preview.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/siphash.h"
#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "imaging/render_edits.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// Exercises the display path for pictures, from a source photo through a transform to a PNG in the
// cache. The tests write small generated photos, ask for a preview through
// decode_raw_for_display_task or render_transformed_preview, then decode the answer and compare
// sizes, pixels and file names. Expected names are rebuilt by hashing the same fields in the same
// order, and expected pixels come from apply_orientation and crop_image. The cache directory is
// the shared state, so several tests also count what was left in it. The last test needs no files
// and covers how the transform argument is read from JSON.
class TransformedPreview : public ImagingTest {
 protected:
  static constexpr CacheLimits kLimits{2048, 30};
  // A failed decode is recorded but does not stop the test, because the function must return a
  // value. The caller then goes on with an empty image.
  codecs::Image decode(const fs::path& p) {
    auto img = codecs::decode_file(p);
    EXPECT_TRUE(img) << (img ? "" : img.error());
    return img ? *img : codecs::Image{};
  }
  // Counts by prefix, whatever the ending, so other cache entries are ignored while a leftover
  // that begins with "transformed-" still shows up in the size checks.
  std::vector<std::string> transformed_files() const {
    std::vector<std::string> out;
    for (const auto& f : cache_files())
      if (f.starts_with("transformed-")) out.push_back(f);
    return out;
  }
};

// quarter is in degrees, so one quarter turn is 90 and not 1. Filling is on unless a test passes
// false.
Transform transform_of(float rotation, int32_t quarter = 0, std::optional<CropRect> crop = {}, bool fill = true) {
  Transform t;
  t.rotation = rotation;
  t.orientation_rotation = quarter;
  t.crop = crop;
  t.fill_rotation = fill;
  return t;
}

TEST_F(TransformedPreview, NoTransformOrIdentityAnswersTheSource) {
  auto jpg = photo("a.jpg", jpeg_of(64, 48));
  auto plain = decode_raw_for_display_task(jpg, kLimits, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, jpg);
  // A zero transform counts as identity even with filling switched off. Like the call without a
  // transform, it must answer the source path and leave the cache empty.
  auto identity = decode_raw_for_display_task(jpg, kLimits, transform_of(0, 0, std::nullopt, false));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, jpg);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(TransformedPreview, KeyNamesTheFileAndIsReused) {
  auto jpg = photo("a.jpg", jpeg_of(64, 48));
  const Transform t = transform_of(2.5f, 0, CropRect{0.1f, 0.1f, 0.5f, 0.5f});
  auto first = render_transformed_preview(jpg, t);
  ASSERT_TRUE(first) << first.error();
  // SipHash-1-3 over path, 0xFF, mtime seconds and nanoseconds, the compact
  // normalised transform, 0xFF.
  struct stat st {};
  // The stat comes after the render, so the names agree only if producing the preview leaves the
  // source's modification time alone.
  ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
  SipHasher13 h;
  h.write(jpg.native());
  h.write_u8(0xFF);
  h.write_i64(st.st_mtim.tv_sec);
  h.write_u32(uint32_t(st.st_mtim.tv_nsec));
  // The hash takes the normalised transform, not the one passed in; this is what lets different
  // requests with the same result share a file.
  h.write(transform_to_json(normalize_sidecar(Sidecar{.transform = t}).transform));
  h.write_u8(0xFF);
  EXPECT_EQ(first->filename().string(), "transformed-" + hex16(h.finish()) + ".png");
  EXPECT_EQ(first->parent_path(), cache_dir());
  // A second call answers the finished file without producing again.
  const auto before = fs::last_write_time(*first);
  auto again = render_transformed_preview(jpg, t);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(*first), before);
  EXPECT_EQ(transformed_files().size(), 1u);
  // Looks through the whole cache, not just the transformed files, for temporary files left
  // behind.
  for (const auto& f : cache_files()) EXPECT_FALSE(f.ends_with(".tmp")) << f;
}

TEST_F(TransformedPreview, NormalisedTransformsShareOneFile) {
  auto jpg = photo("a.jpg", jpeg_of(64, 48));
  // Normalising limits the rotation of 60 to 45 and brings the quarter turn of 100 to 90, so both
  // requests hash to the same name.
  auto wild = render_transformed_preview(jpg, transform_of(60, 100));
  auto tame = render_transformed_preview(jpg, transform_of(45, 90));
  ASSERT_TRUE(wild && tame);
  EXPECT_EQ(*wild, *tame);
  // A crop of width 0.01 renders as 0.05 of the picture.
  auto narrow = render_transformed_preview(jpg, transform_of(0, 0, CropRect{0, 0, 0.01f, 1}));
  ASSERT_TRUE(narrow) << narrow.error();
  const auto img = decode(*narrow);
  EXPECT_EQ(img.width, 3u);  // round(0.05 * 64)
  EXPECT_EQ(img.height, 48u);
}

TEST_F(TransformedPreview, TinyRotationWritesAnUnrotatedPng) {
  auto jpg = photo("a.jpg", jpeg_of(64, 48));
  // 0.005 is not zero, so a PNG is written and the source path is not returned. The angle is still
  // too small to resample: channels and pixels must equal the source's exactly.
  auto got = render_transformed_preview(jpg, transform_of(0.005f));
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(*got, jpg);
  const auto png = decode(*got);
  const auto src = decode(jpg);
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.channels, src.channels);
  EXPECT_EQ(png.pixels, src.pixels);
}

TEST_F(TransformedPreview, RotationWithAndWithoutFill) {
  auto jpg = photo("a.jpg", jpeg_of(64, 48));
  // Without filling, the canvas grows to hold the tilted picture and gains an alpha channel for
  // the uncovered corners. With filling, the output keeps the 64 by 48 of the source.
  auto open = render_transformed_preview(jpg, transform_of(10, 0, std::nullopt, false));
  ASSERT_TRUE(open) << open.error();
  const auto grown = decode(*open);
  EXPECT_EQ(grown.channels, 4);
  EXPECT_GT(grown.width, 64u);
  // With four channels per pixel, index 3 is the alpha of the top left pixel.
  EXPECT_EQ(grown.pixels[3], 0);  // a transparent corner
  auto filled = render_transformed_preview(jpg, transform_of(10, 0, std::nullopt, true));
  ASSERT_TRUE(filled);
  const auto same = decode(*filled);
  EXPECT_EQ(same.width, 64u);
  EXPECT_EQ(same.height, 48u);
}

// A portrait photo whose orientation lives only in EXIF: the PNG shows it
// upright with the crop on the upright picture's axes.
TEST_F(TransformedPreview, PortraitRawIsUprightWithItsCrop) {
  fixtures::ExifSpec portrait;
  portrait.orientation = 6;
  auto raw = photo("portrait.nef", fixtures::make_nef(portrait, {jpeg_of(1200, 800, std::nullopt, 90)}));
  auto preview = decode_raw_for_display_task(raw, kLimits, std::nullopt);
  ASSERT_TRUE(preview) << preview.error();
  // The stored 1200 by 800 picture stands upright at 800 by 1200, and its left half is 400 by
  // 1200. Cropping before turning would keep 600 by 800 and end as 800 by 600.
  auto cropped = decode_raw_for_display_task(raw, kLimits, transform_of(0, 0, CropRect{0, 0, 0.5f, 1}));
  ASSERT_TRUE(cropped) << cropped.error();
  const auto png = decode(*cropped);
  EXPECT_EQ(png.width, 400u);
  EXPECT_EQ(png.height, 1200u);
  // Same pixels as the preview turned upright and cut to its left half.
  auto bytes = read_bytes(*preview);
  const auto upright = apply_orientation(decode(*preview), exif::read_exif_orientation(span_of(bytes)));
  // Guards the comparison below: the preview together with its own orientation tag must come out
  // upright, or the expected crop would be cut along the wrong axis.
  ASSERT_EQ(upright.width, 800u);
  const auto want = crop_image(upright, CropRegion{0, 0, 400, 1200});
  EXPECT_EQ(png.pixels, want.pixels);
  if (const char* keep = std::getenv("TARVILO_KEEP_PNG")) fs::copy_file(*cropped, keep, fs::copy_options::overwrite_existing);
}

// A source that records no orientation of its own (a Nikon render) is turned
// by the one given; a given orientation replaces the source's own EXIF and
// always takes part in the name.
TEST_F(TransformedPreview, AGivenOrientationTurnsTheSourceAndNamesTheFile) {
  // The source carries EXIF orientation 6, so a given 1 or 3 shows that the tag is replaced and
  // not combined with the given value.
  auto jpg = photo("turned.jpg", jpeg_of(64, 48, uint16_t{6}, 95));
  const codecs::Image stored = decode(jpg);
  const Transform left_half = transform_of(0, 0, CropRect{0, 0, 0.5f, 1});
  // turn is the orientation expected to take effect: the given one, or the source's 6 when none is
  // given. Turned by 6 or 8, 64 by 48 becomes 48 by 64 and its left half 24 by 64; with 1 or 3 the
  // half is 32 by 48.
  struct Case {
    std::optional<uint16_t> given;
    uint32_t width, height, turn;
  };
  std::set<std::string> names;
  for (const Case& c : {Case{std::nullopt, 24, 64, 6}, Case{1, 32, 48, 1}, Case{6, 24, 64, 6}, Case{8, 24, 64, 8},
                        Case{3, 32, 48, 3}}) {
    SCOPED_TRACE(c.given.value_or(0));
    auto got = render_transformed_preview(jpg, left_half, c.given);
    ASSERT_TRUE(got) << got.error();
    const codecs::Image png = decode(*got);
    const codecs::Image upright = apply_orientation(stored, c.turn);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_EQ(png.pixels, crop_image(upright, CropRegion{0, 0, upright.width / 2, upright.height}).pixels);
    names.insert(got->filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
    const Transform normalised = normalize_sidecar(Sidecar{.transform = left_half}).transform;
    SipHasher13 h;
    h.write(jpg.native());
    h.write_u8(0xFF);
    h.write_i64(st.st_mtim.tv_sec);
    h.write_u32(uint32_t(st.st_mtim.tv_nsec));
    h.write(transform_to_json(normalised));
    h.write_u8(0xFF);
    // The orientation is hashed only when given, so a call without one keeps the shorter key.
    if (c.given) {
      h.write("orientation " + std::to_string(*c.given));
      h.write_u8(0xFF);
    }
    EXPECT_EQ(got->filename().string(), "transformed-" + hex16(h.finish()) + ".png");
  }
  // No orientation and a given 6 yield the same pixels here but still get separate files, hence
  // five names for five cases.
  EXPECT_EQ(names.size(), 5u);
  // An identity transform answers the source unless the given orientation
  // turns it.
  const Transform identity = transform_of(0);
  // The given 1 overrides the EXIF 6, leaving nothing to turn, so the source itself is the answer.
  EXPECT_EQ(*render_transformed_preview(jpg, identity, uint16_t{1}), jpg);
  auto turned = render_transformed_preview(jpg, identity, uint16_t{8});
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_NE(*turned, jpg);
  EXPECT_EQ(decode(*turned).pixels, apply_orientation(stored, 8).pixels);
}

TEST_F(TransformedPreview, EverySourceKindWithAndWithoutTransform) {
  struct Source {
    std::string name;
    // Held as a function so that a fixture is built only after the availability check, and a
    // missing encoder is never asked to run.
    std::function<Bytes()> bytes;
    bool available = true;
  };
  std::vector<Source> sources = {
      {"a.nef", [] { return fixtures::make_nef({}, {jpeg_of(1200, 800)}); }},
      {"b.tif", [] { return fixtures::make_tiff({.width = 64, .height = 48, .bit_depth = 16}); }},
      {"c.heic", [] { return fixtures::make_heif({.width = 64, .height = 48}); }, fixtures::heif_encoder_available(false)},
      {"d.avif", [] { return fixtures::make_heif({.width = 64, .height = 48, .avif = true}); },
       fixtures::heif_encoder_available(true)},
  };
  for (const auto& s : sources) {
    if (!s.available) continue;
    auto p = photo(s.name, s.bytes());
    auto shown = decode_raw_for_display_task(p, kLimits, std::nullopt);
    ASSERT_TRUE(shown) << s.name << ": " << shown.error();
    EXPECT_NE(*shown, p) << s.name;
    EXPECT_TRUE(fs::is_regular_file(*shown));
    // The 3 degree tilt is filled and so does not change the size. A 64 by 48 display file turns
    // to 48 by 64 and is cropped to 38 by 51, from 38.4 and 51.2.
    auto turned = decode_raw_for_display_task(p, kLimits, transform_of(3, 90, CropRect{0.1f, 0.1f, 0.8f, 0.8f}));
    ASSERT_TRUE(turned) << s.name << ": " << turned.error();
    EXPECT_TRUE(turned->filename().string().starts_with("transformed-")) << s.name;
    const auto png = decode(*turned);
    const auto src = decode(*shown);
    // A quarter turn swaps the sides; the crop keeps 0.8 of each.
    EXPECT_EQ(png.width, uint32_t(std::lround(0.8 * src.height))) << s.name;
    EXPECT_EQ(png.height, uint32_t(std::lround(0.8 * src.width))) << s.name;
  }
}

TEST_F(TransformedPreview, Failures) {
  auto missing = decode_raw_for_display_task(photos_ / "missing.tif", kLimits, transform_of(3));
  EXPECT_FALSE(missing);
  auto junk = photo("junk.jpg", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  auto bad = render_transformed_preview(junk, transform_of(3));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  // Neither failure may leave a transformed file that a later call could take for a finished one.
  EXPECT_TRUE(transformed_files().empty());
}

TEST_F(TransformedPreview, ConcurrentProductionsAllSucceed) {
  std::vector<fs::path> photos;
  for (int i = 0; i < 4; ++i) photos.push_back(photo("p" + std::to_string(i) + ".jpg", jpeg_of(200, 150)));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Threads i and i + 4 ask for the same photo, so each file name is requested twice, possibly at
  // once. All eight calls must succeed and leave four files.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // i is captured by value because the loop changes it while threads run; the captured
      // references stay valid because every thread is joined before the test ends.
      if (render_transformed_preview(photos[i % 4], transform_of(4))) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(transformed_files().size(), 4u);
}

TEST(TransformArg, AbsentNullValidAndMalformed) {
  const std::string window = "main";
  // The result has two layers: the outer tells whether reading succeeded, the inner whether a
  // transform was present. Absent and null both succeed with an empty inner value.
  auto read = [&](const Json& args) {
    Args a("decode_raw_for_display", &args, &window, nullptr);
    return read_transform_arg(a);
  };
  auto absent = read(Json::object());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto null = read(Json{{"transform", nullptr}});
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  auto good = read(Json::parse(R"({"transform":{"rotation":2,"orientationRotation":90,"crop":null}})"));
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(*good);
  EXPECT_FLOAT_EQ((*good)->rotation, 2);
  // The JSON leaves the fill setting out, so this pins its default to true.
  EXPECT_TRUE((*good)->fill_rotation);
  auto bad = read(Json::parse(R"({"transform":{"rotation":"steep"}})"));
  ASSERT_FALSE(bad);
  // The message must name both the argument and the command.
  EXPECT_NE(bad.error().find("transform"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("decode_raw_for_display"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace tarvilo::testing
