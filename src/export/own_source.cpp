#include "export/own_source.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

bool is_heif_family(const std::string& ext, codecs::ImageFormat format) {
  return ext == "heic" || ext == "heif" || ext == "avif" || format == codecs::ImageFormat::heif ||
         format == codecs::ImageFormat::avif;
}

bool is_cmyk_profile(std::span<const uint8_t> icc) { return profile_space(icc) == ProfileSpace::cmyk; }

// The decoded pixels and the profile embedded in the file. A CMYK JPEG is
// decoded through its own CMYK profile when it has one: no format we write
// holds inks, and the uncalibrated conversion would leave a CMYK profile
// describing RGB pixels.
Result<ExportSource> decode_own(std::span<const uint8_t> bytes, bool heif) {
  if (!heif && codecs::sniff_format(bytes) == codecs::ImageFormat::jpeg) {
    auto header = codecs::probe_jpeg(bytes);
    if (header && header->components == 4 && !header->icc.empty() && is_cmyk_profile(header->icc)) {
      auto rgb = decode_cmyk_jpeg_to_srgb(bytes, header->icc);
      if (!rgb) return fail(rgb.error());
      auto srgb = srgb_profile_bytes();
      if (!srgb) return fail(srgb.error());
      rgb->icc.clear();
      return ExportSource{std::move(*rgb), std::move(*srgb), true};
    }
  }
  auto decoded = heif ? codecs::decode_heif(bytes) : codecs::decode_image(bytes);
  if (!decoded) return fail(decoded.error());
  std::optional<IccBytes> embedded;
  if (!decoded->icc.empty()) embedded = std::move(decoded->icc);
  decoded->icc.clear();
  return ExportSource{std::move(*decoded), std::move(embedded)};
}

}  // namespace

Result<ExportSource> load_export_source(const fs::path& image, ProfileRule rule) {
  auto file = read_file(image);
  if (!file) return fail(file.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()), file->size());
  const bool heif = is_heif_family(lowercase_extension(image), codecs::sniff_format(bytes));
  auto decoded = decode_own(bytes, heif);
  if (!decoded) return fail(decoded.error());
  ExportSource& source = *decoded;
  // A CMYK JPEG converted above is sRGB whatever the decision says; a
  // refusal of the decision (a profile it cannot convert, HDR, a declaration
  // it does not know) leaves what the file embeds.
  if (rule == ProfileRule::declared && !source.converted) {
    if (auto declared = resolve_source_icc_bytes(bytes, heif); declared) source.profile = std::move(*declared);
  }
  // A grey profile over colour pixels describes nothing they hold (a WebP
  // has no grey form): the pixels are taken as sRGB.
  if (source.profile && source.image.channels >= 3 && profile_space(*source.profile) == ProfileSpace::grey)
    source.profile.reset();
  // HEIF and AVIF come out of their decoder with its transformations done.
  if (!heif) {
    const uint16_t orientation = exif::read_exif_orientation(bytes);
    if (orientation >= 2 && orientation <= 8) source.image = apply_orientation(std::move(source.image), orientation);
  }
  return std::move(source);
}

Result<WrittenPixels> fit_profile(codecs::Image image, const std::optional<IccBytes>& profile, bool keeps_grey) {
  if (!profile) return WrittenPixels{std::move(image), std::nullopt};
  const bool grey = image.channels <= 2;
  switch (profile_space(*profile).value_or(ProfileSpace::other)) {
    case ProfileSpace::rgb:
      if (grey) image = grey_as_rgb(image);
      return WrittenPixels{std::move(image), profile};
    case ProfileSpace::grey: {
      if (grey && keeps_grey) return WrittenPixels{std::move(image), profile};
      auto rgb = grey_to_srgb(image, *profile);
      if (!rgb) return fail(rgb.error());
      auto srgb = srgb_profile_bytes();
      if (!srgb) return fail(srgb.error());
      return WrittenPixels{std::move(*rgb), std::move(*srgb)};
    }
    case ProfileSpace::cmyk:
    case ProfileSpace::other: break;
  }
  return WrittenPixels{std::move(image), std::nullopt};
}

}  // namespace tarvilo
