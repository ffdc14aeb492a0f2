// What every export format makes of each kind of source: the written file's
// depth, channels and profile (read back by exiftool) and its pixels against
// the source converted the documented way. Files that lose nothing (PNG,
// WebP, TIFF) must hold exactly the expected pixels; JPEG is held to a PSNR.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <functional>

#include "export/pipeline.h"
#include "export/texts.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::testing {
namespace {

namespace T = export_texts;
using codecs::Image;

// Exports a set of generated sources in five formats and compares each written file with a
// reference computed apart from the export pipeline. A source is built in memory, stored as a
// photo and decoded once into reference pixels; export_image_task then writes each format, and the
// file is decoded again. The expected pixels come from the reference, converted with Little CMS
// where the format calls for sRGB. Files of the lossless formats must match exactly, while JPEG
// only has to reach a PSNR. Profiles are checked separately, by the colour space exiftool reports.
enum class Space { none, rgb, grey };

// The list in sources() fills this struct by position, so a field added or moved in the middle
// shifts the values of the entries there.
struct Source {
  std::string name;
  // Called only after the encoder check, so a HEIF or AVIF source is not built when its encoder is
  // absent.
  std::function<Bytes()> make;
  Bytes profile;          // the profile of the stored pixels; empty: sRGB
  Space space = Space::none;
  bool cmyk = false;      // decoded through `profile` into 8-bit sRGB
  bool heif = false, avif = false;
  // Compared word for word with the export's error; when empty, the JPEG export has to succeed.
  std::string jpeg_refusal;  // the JPEG export's refusal, if any
};

// ---- Little CMS, as an independent reference ----

Image transformed(const Image& in, const Bytes& from, cmsUInt32Number in_type, cmsUInt32Number out_type,
                  uint8_t out_channels) {
  cmsHPROFILE src = cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM xf = cmsCreateTransform(src, in_type, srgb, out_type, INTENT_RELATIVE_COLORIMETRIC,
                                        cmsFLAGS_BLACKPOINTCOMPENSATION);
  // The result keeps the depth of the input, so in_type and out_type must describe samples of the
  // same size, both 8 or both 16 bits.
  Image out{.width = in.width, .height = in.height, .channels = out_channels, .bit_depth = in.bit_depth};
  out.pixels.resize(size_t(in.width) * in.height * out_channels * out.bytes_per_sample());
  // Little CMS counts pixels here, not bytes or samples: a 48 x 32 picture passes 1536 whatever
  // its channels.
  if (xf) cmsDoTransform(xf, in.pixels.data(), out.pixels.data(), in.width * in.height);
  cmsDeleteTransform(xf);
  cmsCloseProfile(srgb);
  cmsCloseProfile(src);
  return out;
}

Image rgb16(const Image& in) {
  Image out{.width = in.width, .height = in.height, .channels = 3, .bit_depth = 16};
  out.pixels.resize(size_t(in.width) * in.height * 6);
  const size_t c = in.channels;
  for (size_t i = 0; i < size_t(in.width) * in.height; ++i)
    for (size_t k = 0; k < 3; ++k) {
      // Grey, with or without alpha, repeats its first sample for all three colours; otherwise the
      // first three samples are taken and alpha is dropped. In a four-channel picture the blue of
      // pixel 2 is at 2 * 4 + 2 = 10.
      const size_t at = i * c + (c <= 2 ? 0 : k);
      // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128 becomes 32896
      // and 255 becomes 65535.
      out.samples16()[i * 3 + k] = in.bit_depth == 16 ? in.samples16()[at] : uint16_t(in.pixels[at] * 257);
    }
  return out;
}

// Reads one byte per pixel, so the input must be 8-bit with a single channel.
Image grey16(const Image& in) {
  Image out{.width = in.width, .height = in.height, .channels = 1, .bit_depth = 16};
  out.pixels.resize(size_t(in.width) * in.height * 2);
  for (size_t i = 0; i < size_t(in.width) * in.height; ++i) out.samples16()[i] = uint16_t(in.pixels[i] * 257);
  return out;
}

// The source's pixels as decoded (upright), in the profile's space.
Image reference_pixels(const Source& s, const Bytes& bytes) {
  if (s.cmyk) {
    codecs::JpegDecodeOptions options;
    cmsHPROFILE src = cmsOpenProfileFromMem(s.profile.data(), cmsUInt32Number(s.profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM xf = cmsCreateTransform(src, TYPE_CMYK_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_BLACKPOINTCOMPENSATION);
    // The decoder hands over rows of inks and gets RGB back. The transform is captured as a plain
    // handle, so it may be deleted only after decode_jpeg has returned.
    options.ink_row = [xf](const uint8_t* inks, uint8_t* rgb, size_t n) { cmsDoTransform(xf, inks, rgb, cmsUInt32Number(n)); };
    auto img = codecs::decode_jpeg(bytes, options);
    cmsDeleteTransform(xf);
    cmsCloseProfile(srgb);
    cmsCloseProfile(src);
    return img ? *img : Image{};
  }
  auto img = s.heif || s.avif ? codecs::decode_heif(bytes) : codecs::decode_image(bytes);
  // An empty image stands for a failed decode; the test stops on its zero width before exporting
  // anything.
  if (!img) return {};
  img->icc.clear();
  return *img;
}

// Returns -1 when size, channels or depth differ, which fails any threshold, and infinity when all
// samples are equal. For 8-bit pictures a mean squared error of 1 gives 10 * log10(65025), about
// 48 dB.
double psnr(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.bit_depth != b.bit_depth) return -1;
  const size_t n = size_t(a.width) * a.height * a.channels;
  const double peak = a.bit_depth == 16 ? 65535.0 : 255.0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = a.bit_depth == 16 ? double(a.samples16()[i]) - b.samples16()[i] : double(a.pixels[i]) - b.pixels[i];
    se += d * d;
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(peak * peak / (se / double(n)));
}

std::string profile_space_of(const fs::path& p) {
  // ICC colour space signatures are four characters long, so RGB is padded with a space that has
  // to go before the comparison. A file without a profile gives an empty string.
  std::string v = exiftool_tag(p, "ICC_Profile:ColorSpaceData");
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// The empty name for `none` equals what profile_space_of returns for a file without a profile, so
// such sources are expected to stay untagged in the lossless formats.
std::string space_name(Space s) { return s == Space::rgb ? "RGB" : s == Space::grey ? "GRAY" : ""; }

std::vector<Source> sources() {
  const Bytes adobe = fixtures::adobe_rgb_icc_profile();
  const Bytes p3 = fixtures::display_p3_icc_profile();
  const Bytes srgb = fixtures::srgb_icc_profile();
  const Bytes grey = fixtures::grey_icc_profile();
  const Bytes cmyk = fixtures::cmyk_icc_profile();
  // The makers run after this function has returned, so those that need a profile capture it by
  // copy.
  return {
      {"t8.tif", [] { return fixtures::make_tiff({.width = 48, .height = 32}); }, {}, Space::none},
      {"t8a.tif", [=] { return fixtures::make_tiff({.width = 48, .height = 32, .icc = adobe}); }, adobe, Space::rgb},
      {"t16.tif", [] { return fixtures::make_tiff({.width = 48, .height = 32, .bit_depth = 16}); }, {}, Space::none},
      {"t16a.tif", [=] { return fixtures::make_tiff({.width = 48, .height = 32, .bit_depth = 16, .icc = adobe}); },
       adobe, Space::rgb},
      // Display P3 declared by NCLX codes alone, as phones write it.
      {"h8.heic", [] { return fixtures::make_heif({.width = 48, .height = 32, .nclx = std::array<uint16_t, 3>{12, 13, 6}}); },
       p3, Space::rgb, false, true},
      {"h10.heic", [=] { return fixtures::make_heif({.width = 48, .height = 32, .bit_depth = 10, .icc = adobe}); }, adobe,
       Space::rgb, false, true},
      {"a8.avif", [=] { return fixtures::make_heif({.width = 48, .height = 32, .avif = true, .icc = srgb}); }, srgb,
       Space::rgb, false, false, true, std::string(T::kAvif)},
      {"srgb.png", [=] { return fixtures::make_png({.width = 48, .height = 32, .icc = srgb}); }, srgb, Space::rgb},
      {"p3.png", [=] { return fixtures::make_png({.width = 48, .height = 32, .icc = p3}); }, p3, Space::rgb},
      {"grey.jpg",
       [=] { return fixtures::make_jpeg({.width = 48, .height = 32, .color = fixtures::JpegColor::grey, .quality = 95, .icc = grey}); },
       grey, Space::grey, false, false, false, std::string(T::kNotRgbIcc)},
      {"cmyk.jpg",
       [=] { return fixtures::make_jpeg({.width = 48, .height = 32, .color = fixtures::JpegColor::cmyk, .quality = 95, .icc = cmyk}); },
       cmyk, Space::rgb, true, false, false, std::string(T::kCmykJpeg)},
  };
}

// The pixels a lossless format must hold: PNG keeps the source's layout and
// depth; WebP and TIFF store RGB, grey under a grey profile converted into
// sRGB at the depth written (8 bits, 16 for TIFF 16).
Image expected_pixels(const Source& s, const Image& ref, ExportFormat f) {
  if (f == ExportFormat::png) return ref;
  const bool sixteen = f == ExportFormat::tiff16;
  if (s.space == Space::grey) {
    // Widened to 16 bits before the conversion, so that the result is rounded at 16 bits and not
    // at 8.
    if (sixteen) return transformed(grey16(ref), s.profile, TYPE_GRAY_16, TYPE_RGB_16, 3);
    return transformed(ref, s.profile, TYPE_GRAY_8, TYPE_RGB_8, 3);
  }
  // Here only depth and layout change. The sample values stay in the source's own colour space,
  // because the file is expected to carry that profile on.
  return sixteen ? rgb16(ref) : codecs::to_rgb8(ref);
}

std::string expected_space(const Source& s, ExportFormat f) {
  if (s.space == Space::grey && f != ExportFormat::png) return "RGB";
  if (s.cmyk) return "RGB";  // sRGB, after the conversion of the inks
  return space_name(s.space);
}

class ExportFidelity : public ExportTest {};

TEST_F(ExportFidelity, EverySourceInEveryFormat) {
  const ExportFormat formats[] = {ExportFormat::jpeg, ExportFormat::png, ExportFormat::webp, ExportFormat::tiff8,
                                  ExportFormat::tiff16};
  for (const Source& s : sources()) {
    if ((s.heif && !fixtures::heif_encoder_available(false)) || (s.avif && !fixtures::heif_encoder_available(true))) {
      // A missing encoder counts as a failure, not as a skipped case, yet the remaining sources
      // are still tried.
      ADD_FAILURE() << "no encoder for " << s.name;
      continue;
    }
    const Bytes bytes = s.make();
    const fs::path image = photo(s.name, bytes);
    const Image ref = reference_pixels(s, bytes);
    ASSERT_GT(ref.width, 0u) << s.name;
    for (ExportFormat f : formats) {
      const std::string cell = s.name + " as " + std::string(export_format_id(f));
      ExportRequest r;
      r.image = image;
      r.output_dir = out_;
      r.format = f;
      r.quality = 100;
      // All exports go to one folder, and a photo is written there several times, so a name
      // already taken must not stop the next export.
      r.append_if_exists = true;
      auto written = export_image_task(r);
      if (f == ExportFormat::jpeg && !s.jpeg_refusal.empty()) {
        ASSERT_FALSE(written) << cell;
        EXPECT_EQ(written.error(), s.jpeg_refusal) << cell;
        continue;
      }
      ASSERT_TRUE(written) << cell << ": " << written.error();
      auto back = codecs::decode_file(*written);
      ASSERT_TRUE(back) << cell << ": " << back.error();
      // From here on only pixels are compared; the profile is read from the file by exiftool.
      back->icc.clear();
      if (f == ExportFormat::jpeg) {
        EXPECT_EQ(back->bit_depth, 8) << cell;
        EXPECT_EQ(back->channels, 3) << cell;
        EXPECT_EQ(profile_space_of(*written), "RGB") << cell;
        // JPEG is expected in sRGB with a profile in every case, even for a source that had none.
        // The conversion is done at 16 bits and reduced to 8 at the end, so the reference is not
        // rounded to 8 bits twice.
        Image want = rgb16(ref);
        if (!s.profile.empty()) want = transformed(want, s.profile, TYPE_RGB_16, TYPE_RGB_16, 3);
        // 40 dB allows a mean squared error of about 6.5, or roughly 2.5 levels per sample.
        EXPECT_GE(psnr(*back, codecs::to_rgb8(want)), 40.0) << cell;
        continue;
      }
      const Image want = expected_pixels(s, ref, f);
      EXPECT_EQ(back->bit_depth, want.bit_depth) << cell;
      EXPECT_EQ(back->channels, want.channels) << cell;
      EXPECT_EQ(profile_space_of(*written), expected_space(s, f)) << cell;
      // Infinity comes only from a squared error of zero, so a single sample that is off by one
      // fails the cell.
      EXPECT_EQ(psnr(*back, want), INFINITY) << cell << " PSNR " << psnr(*back, want);
    }
  }
}

}  // namespace
}  // namespace tarvilo::testing
