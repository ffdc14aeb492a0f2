// The preview's display-size pictures: the size arithmetic, the upright
// picture, the cache of recent answers and outside bytes that are cut or
// damaged.
#include "imaging/display_decode.h"

#include <gtest/gtest.h>

#include "exif/tiff.h"
#include "exif/tiff_writer.h"
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "imaging/raw.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

TEST(DisplayDecode, FitIntoBoxKeepsTheShapeAndNeverEnlarges) {
  struct Case {
    PixelSize photo, box, want;
  };
  const Case cases[] = {
      {{6000, 4000}, {1200, 900}, {1200, 800}},
      {{4000, 6000}, {1200, 900}, {600, 900}},
      {{6000, 4000}, {6000, 4000}, {6000, 4000}},
      {{800, 600}, {1600, 1200}, {800, 600}},  // smaller than the box: as it is
      {{10000, 10}, {100, 100}, {100, 1}},     // never below one pixel
      {{0, 10}, {100, 100}, {1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_into_box(c.photo, c.box), c.want) << c.photo.width << "x" << c.photo.height;
}

TEST(DisplayDecode, CoveringScaleIsTheSmallestThatCoversBothSides) {
  struct Case {
    PixelSize stored, target;
    unsigned want;
  };
  const Case cases[] = {
      {{6000, 4000}, {750, 500}, 1},
      {{6000, 4000}, {751, 500}, 2},
      {{6000, 4000}, {1200, 800}, 2},
      {{6000, 4000}, {1600, 1067}, 3},
      {{6000, 4000}, {2900, 1933}, 4},
      {{6000, 4000}, {6000, 4000}, 8},
      {{6001, 4001}, {751, 501}, 1},  // libjpeg rounds the scaled side up
      {{100, 100}, {100, 100}, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(covering_scale_eighths(c.stored, c.target), c.want) << c.target.width;
}

// A 64 x 32 picture, left half red and right half blue, stored with the
// given EXIF orientation.
Bytes halves_jpeg(uint16_t orientation) {
  codecs::Image img;
  img.width = 64;
  img.height = 32;
  img.channels = 3;
  img.pixels.resize(img.row_bytes() * img.height);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 3];
      p[0] = x < 32 ? 255 : 0;
      p[2] = x < 32 ? 0 : 255;
    }
  const Bytes exif = fixtures::exif_block(oriented(orientation));
  codecs::JpegEncodeOptions o;
  o.quality = 95;
  o.exif = exif;
  return *codecs::encode_jpeg(img, o);
}

const uint8_t* pixel(const codecs::Image& img, uint32_t x, uint32_t y) {
  return &img.pixels[(size_t(y) * img.width + x) * img.channels];
}

TEST(DisplayDecode, PictureIsUprightFittedAndTellsThePhotosSize) {
  struct Case {
    uint16_t orientation;
    PixelSize box, picture, natural;
    bool red_on_top;  // else red on the left
  };
  const Case cases[] = {
      {1, {1000, 1000}, {64, 32}, {64, 32}, false},
      {1, {16, 16}, {16, 8}, {64, 32}, false},
      {6, {1000, 1000}, {32, 64}, {32, 64}, true},   // turned clockwise: the left edge on top
      {6, {16, 16}, {8, 16}, {32, 64}, true},
      {8, {1000, 1000}, {32, 64}, {32, 64}, false},  // turned anticlockwise: the left edge at the bottom
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto made = make_display_picture(span_of(halves_jpeg(c.orientation)), c.box);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((PixelSize{made->width, made->height}), c.picture);
    EXPECT_EQ((PixelSize{made->natural_width, made->natural_height}), c.natural);
    auto shown = codecs::decode_jpeg(made->jpeg);
    ASSERT_TRUE(shown);
    EXPECT_EQ((PixelSize{shown->width, shown->height}), c.picture);
    EXPECT_EQ(exif::read_exif_orientation(made->jpeg), 1) << "the picture is upright: no orientation to apply again";
    const uint32_t w = shown->width, h = shown->height;
    const uint8_t* first = c.orientation == 1 ? pixel(*shown, 1, h / 2) : pixel(*shown, w / 2, 1);
    const uint8_t* last = c.orientation == 1 ? pixel(*shown, w - 2, h / 2) : pixel(*shown, w / 2, h - 2);
    const bool red_first = first[0] > 200 && first[2] < 60 && last[2] > 200 && last[0] < 60;
    const bool blue_first = first[2] > 200 && first[0] < 60 && last[0] > 200 && last[2] < 60;
    if (c.orientation == 8) {
      EXPECT_TRUE(blue_first);
    } else {
      EXPECT_TRUE(red_first);
    }
  }
}

TEST(DisplayDecode, OtherFormatsAreReducedToo) {
  fixtures::JpegSpec spec;
  spec.width = 300;
  spec.height = 200;
  auto png = codecs::encode_png(*codecs::decode_jpeg(span_of(fixtures::make_jpeg(spec))));
  ASSERT_TRUE(png);
  auto made = make_display_picture(*png, {150, 150});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((PixelSize{made->width, made->height}), (PixelSize{150, 100}));
  EXPECT_EQ((PixelSize{made->natural_width, made->natural_height}), (PixelSize{300, 200}));
}

// A 640 x 320 picture: the left half red, the right half blue, and a green
// square in the top left corner, in the layout asked for.
codecs::Image patches(int channels, int bit_depth) {
  codecs::Image img;
  img.width = 640;
  img.height = 320;
  img.channels = channels;
  img.bit_depth = bit_depth;
  img.pixels.resize(img.row_bytes() * img.height);
  const int bytes = bit_depth / 8;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const bool green = x < 160 && y < 160;
      const uint8_t rgb[3] = {uint8_t(!green && x < 320 ? 230 : 20), uint8_t(green ? 210 : 20),
                              uint8_t(!green && x >= 320 ? 220 : 20)};
      for (int c = 0; c < channels; ++c) {
        const uint8_t v = channels == 1 ? uint8_t(x < 320 ? 200 : 40) : c < 3 ? rgb[c] : 255;
        uint8_t* p = &img.pixels[((size_t(y) * img.width + x) * channels + c) * bytes];
        if (bytes == 1) {
          p[0] = v;
        } else {
          const uint16_t wide = uint16_t(v * 257);
          std::memcpy(p, &wide, 2);
        }
      }
    }
  return img;
}

struct FormatCase {
  const char* name;
  std::function<std::optional<Bytes>()> bytes;
  bool grey = false;
};

class DisplayFormats : public ::testing::TestWithParam<FormatCase> {};

// Every format reaches the fitted size with its colours where they were:
// the picture is not turned or mirrored, and the patches keep their colour.
TEST_P(DisplayFormats, FittedUprightAndTheColourOfEachPatchKept) {
  const auto bytes = GetParam().bytes();
  if (!bytes) GTEST_SKIP() << "no encoder for this format here";
  auto made = make_display_picture(span_of(*bytes), {100, 100});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((PixelSize{made->width, made->height}), (PixelSize{100, 50}));
  EXPECT_EQ((PixelSize{made->natural_width, made->natural_height}), (PixelSize{640, 320}));
  auto shown = codecs::decode_jpeg(made->jpeg);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->channels, 3);
  const auto near = [](const uint8_t* p, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(p[c]) - want[c]) > 24) return false;
    return true;
  };
  if (GetParam().grey) {
    EXPECT_TRUE(near(pixel(*shown, 10, 40), {200, 200, 200}));
    EXPECT_TRUE(near(pixel(*shown, 90, 40), {40, 40, 40}));
    return;
  }
  EXPECT_TRUE(near(pixel(*shown, 10, 10), {20, 210, 20})) << "green in the top left";
  EXPECT_TRUE(near(pixel(*shown, 40, 40), {230, 20, 20})) << "red on the left, below the green";
  EXPECT_TRUE(near(pixel(*shown, 90, 10), {20, 20, 220})) << "blue on the right";
  EXPECT_TRUE(near(pixel(*shown, 90, 40), {20, 20, 220}));
}

std::optional<Bytes> encoded_png(int channels, int depth) {
  auto png = codecs::encode_png(patches(channels, depth));
  return png ? std::optional<Bytes>(Bytes(png->begin(), png->end())) : std::nullopt;
}

// The picture through our TIFF writer: 16-bit samples big-endian in the
// file, as an editor's export often stores them.
std::optional<Bytes> encoded_tiff16() {
  const codecs::Image img = patches(3, 16);
  exif::WriterIfd ifd;
  ifd.add_long(exif::kTagImageWidth, {img.width});
  ifd.add_long(exif::kTagImageLength, {img.height});
  ifd.add_short(exif::kTagBitsPerSample, {16, 16, 16});
  ifd.add_short(exif::kTagCompression, {1});
  ifd.add_short(exif::kTagPhotometric, {2});
  ifd.add_short(exif::kTagSamplesPerPixel, {3});
  ifd.add_short(exif::kTagPlanarConfig, {1});
  ifd.add_long(exif::kTagRowsPerStrip, {img.height});
  Bytes samples(img.pixels.size());
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    samples[i] = img.pixels[i + 1];
    samples[i + 1] = img.pixels[i];
  }
  ifd.add_blobs(exif::kTagStripOffsets, exif::kTagStripByteCounts, {samples});
  auto out = exif::write_tiff({ifd}, exif::ByteOrder::big);
  return out ? std::optional<Bytes>(std::move(*out)) : std::nullopt;
}

std::optional<Bytes> encoded_webp(bool lossless) {
  const codecs::Image img = patches(lossless ? 4 : 3, 8);
  return fixtures::webp_of_pixels(img.pixels, img.width, img.height, lossless, lossless);
}

std::optional<Bytes> encoded_heic() {
  if (!fixtures::heif_encoder_available(false)) return std::nullopt;
  const codecs::Image img = patches(3, 8);
  return fixtures::heic_of_pixels(img.pixels, img.width, img.height);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DisplayFormats,
    ::testing::Values(FormatCase{"png_rgb8", [] { return encoded_png(3, 8); }},
                      FormatCase{"png_rgba16", [] { return encoded_png(4, 16); }},
                      FormatCase{"png_grey", [] { return encoded_png(1, 8); }, true},
                      FormatCase{"tiff_rgb16", [] { return encoded_tiff16(); }},
                      FormatCase{"webp_lossy", [] { return encoded_webp(false); }},
                      FormatCase{"webp_lossless_alpha", [] { return encoded_webp(true); }},
                      FormatCase{"heic", [] { return encoded_heic(); }}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(DisplayDecode, ShrinkByAWholeFactorAveragesBlocksAndKeepsEdges) {
  codecs::Image img;
  img.width = 5;
  img.height = 3;
  img.channels = 1;
  img.pixels = {0, 2, 4, 6, 8,   //
                10, 12, 14, 16, 18,  //
                20, 22, 24, 26, 28};
  const codecs::Image half = shrink_by(img, 2);
  ASSERT_EQ((PixelSize{half.width, half.height}), (PixelSize{3, 2}));
  // Blocks of 2 x 2, the last column and row narrower.
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{6, 10, 13, 21, 25, 28}));
  EXPECT_EQ(shrink_by(img, 1).pixels, img.pixels);
}

TEST(DisplayDecode, BadRequestsAndBadBytesAnswerTexts) {
  const Bytes good = jpeg_of(40, 30);
  EXPECT_FALSE(make_display_picture(span_of(good), {0, 10}));
  EXPECT_FALSE(make_display_picture(span_of(good), {10, kMaxDisplaySide + 1}));
  const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  auto refused = make_display_picture(span_of(junk), {10, 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The image format could not be determined");
  // Every cut and every flipped byte answers a picture of the right size or
  // a text; nothing ends the process.
  for (size_t n = 0; n < good.size(); ++n) {
    auto cut = make_display_picture(std::span(good.data(), n), {20, 20});
    if (cut) {
      EXPECT_EQ((PixelSize{cut->width, cut->height}), (PixelSize{20, 15})) << n;
    } else {
      EXPECT_FALSE(cut.error().empty()) << n;
    }
    Bytes flipped = good;
    flipped[n] ^= 0xFF;
    auto damaged = make_display_picture(span_of(flipped), {20, 20});
    if (!damaged) {
      EXPECT_FALSE(damaged.error().empty()) << n;
    }
  }
}

class DisplayPictureFiles : public ImagingTest {};

TEST_F(DisplayPictureFiles, RecentAnswersAreKeptUntilTheFileChanges) {
  const fs::path p = photo("a.jpg", jpeg_of(400, 300));
  auto first = display_picture(p, {200, 200});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->width, 200u);
  auto again = display_picture(p, {200, 200});
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "the same file and box: the kept answer";
  auto other_box = display_picture(p, {100, 100});
  ASSERT_TRUE(other_box);
  EXPECT_EQ((*other_box)->width, 100u);

  // Overwritten in place (another size, so the identity changes for sure).
  fixtures::write_file(p, jpeg_of(300, 400));
  auto changed = display_picture(p, {200, 200});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((PixelSize{(*changed)->natural_width, (*changed)->natural_height}), (PixelSize{300, 400}));
  EXPECT_EQ((*changed)->height, 200u);

  // The views' cache holds a bounded number of answers: a view-sized box,
  // asked for before many others, is decoded again.
  auto view = display_picture(p, {1000, 1000});
  ASSERT_TRUE(view) << view.error();
  for (uint32_t i = 0; i < kDisplayCacheEntries; ++i) ASSERT_TRUE(display_picture(p, {600 + i, 600 + i}));
  auto after = display_picture(p, {1000, 1000});
  ASSERT_TRUE(after);
  EXPECT_NE(view->get(), after->get());
}

// A square PNG of noise: its cell pictures are as large as JPEGs of their
// size get, so a few dozen fill the cells' budget.
Bytes noise_png(uint32_t side) {
  codecs::Image img;
  img.width = side;
  img.height = side;
  img.channels = 3;
  img.pixels.resize(img.row_bytes() * img.height);
  uint32_t state = 12345;
  for (auto& b : img.pixels) {
    state = state * 1664525u + 1013904223u;
    b = uint8_t(state >> 24);
  }
  return *codecs::encode_png(img);
}

TEST_F(DisplayPictureFiles, CellPicturesHaveTheirOwnBudget) {
  EXPECT_TRUE(is_cell_box({kCellBoxSide, kCellBoxSide}));
  EXPECT_TRUE(is_cell_box({64, 64}));
  EXPECT_FALSE(is_cell_box({kCellBoxSide + 1, 64}));
  EXPECT_FALSE(is_cell_box({64, kCellBoxSide + 1}));

  const fs::path photo_path = photo("view.jpg", jpeg_of(400, 300));
  auto view = display_picture(photo_path, {1000, 1000});
  ASSERT_TRUE(view) << view.error();
  const fs::path thumb = photo("thumb.png", noise_png(kCellBoxSide));
  auto first_cell = display_picture(thumb, {kCellBoxSide, kCellBoxSide});
  ASSERT_TRUE(first_cell) << first_cell.error();
  ASSERT_GT((*first_cell)->jpeg.size(), size_t(50'000)) << "noise keeps the pictures large";

  // Many more cells than the views' cache holds: the view's picture stays.
  size_t bytes = (*first_cell)->jpeg.size();
  uint32_t asked = 1;
  uint32_t last_side = 0;
  std::shared_ptr<const DisplayPicture> last;
  for (uint32_t side = kCellBoxSide - 1; bytes <= kCellCacheBytes + (*first_cell)->jpeg.size(); --side, ++asked) {
    auto cell = display_picture(thumb, {side, side});
    ASSERT_TRUE(cell) << cell.error();
    bytes += (*cell)->jpeg.size();
    last = *cell;
    last_side = side;
  }
  ASSERT_GT(asked, kDisplayCacheEntries);
  auto view_again = display_picture(photo_path, {1000, 1000});
  ASSERT_TRUE(view_again);
  EXPECT_EQ(view->get(), view_again->get()) << "cells never push the preview's pictures out";

  // The cells' budget is bounded by bytes: the first cell, past it, is decoded again.
  auto first_again = display_picture(thumb, {kCellBoxSide, kCellBoxSide});
  ASSERT_TRUE(first_again);
  EXPECT_NE(first_cell->get(), first_again->get());
  // The latest cell is still kept.
  auto recent = display_picture(thumb, {last_side, last_side});
  ASSERT_TRUE(recent);
  EXPECT_EQ(last.get(), recent->get());
}

TEST_F(DisplayPictureFiles, TiffAndHeifPhotosComeFromTheirDisplayPreviewOnceMade) {
  const fs::path tiff = photo("scan.tif", *encoded_tiff16());
  // Without a display preview: the photo itself.
  auto direct = display_picture(tiff, {100, 100});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((PixelSize{(*direct)->natural_width, (*direct)->natural_height}), (PixelSize{640, 320}));
  // Once made, the preview serves (told apart here by a preview of another
  // shape put in its place).
  auto preview = preview_cache_key(tiff, false);
  ASSERT_TRUE(preview) << preview.error();
  fixtures::write_file(*preview, jpeg_of(300, 300));
  auto from_preview = display_picture(tiff, {99, 99});
  ASSERT_TRUE(from_preview) << from_preview.error();
  EXPECT_EQ((PixelSize{(*from_preview)->natural_width, (*from_preview)->natural_height}), (PixelSize{300, 300}));
  // An empty preview file is not one: the photo again.
  fixtures::write_file(*preview, {});
  auto empty = display_picture(tiff, {98, 98});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->natural_width, 640u);
  // Other formats never look for one.
  const fs::path png = photo("a.png", *encoded_png(3, 8));
  auto png_preview = preview_cache_key(png, false);
  ASSERT_TRUE(png_preview);
  fixtures::write_file(*png_preview, jpeg_of(300, 300));
  auto shown = display_picture(png, {100, 100});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)->natural_width, 640u);
}

TEST_F(DisplayPictureFiles, MissingFilesAndFoldersAnswerTheirOsError) {
  auto missing = display_picture(photos_ / "gone.jpg", {100, 100});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
  EXPECT_FALSE(display_picture(photos_, {100, 100}));
}

}  // namespace
}  // namespace tarvilo::testing
