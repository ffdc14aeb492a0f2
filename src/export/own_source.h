// The photo's own pixels for the files that keep them (PNG, WebP and TIFF
// exports of photos that are no RAW files, the overwrite in place): decoded
// from the photo itself at its own depth, never from a display preview, with
// the colour profile they are in; and the profile a writer stores with them.
#pragma once
#include <filesystem>
#include <optional>
#include <span>

#include "core/result.h"
#include "export/source_icc.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

struct ExportSource {
  codecs::Image image;               // turned upright; its `icc` is empty
  std::optional<IccBytes> profile;   // the profile of the pixels; none: sRGB
  bool converted = false;            // CMYK inks brought into sRGB through the file's profile
};

// Which profile describes the photo's pixels.
enum class ProfileRule : uint8_t {
  // The source colour decision when it accepts the file (so the NCLX codes
  // of HEIF/AVIF and an EXIF "Adobe RGB" declaration count), else the
  // profile the file embeds.
  declared,
  // Only the profile the file embeds: an overwrite keeps what the file had.
  embedded,
};

// Reads the photo once. A CMYK JPEG with a CMYK profile is converted through
// it into 8-bit sRGB (its profile is then sRGB's); a grey profile over
// colour pixels is dropped. HEIF and AVIF are turned by their decoder, other
// files by their EXIF orientation.
Result<ExportSource> load_export_source(const std::filesystem::path& image, ProfileRule rule);

struct WrittenPixels {
  codecs::Image image;
  std::optional<IccBytes> profile;  // to store with the pixels; none: no profile
};

// The pixels and profile a writer stores, so that the profile always
// describes the stored pixels: a profile of the pixels' own colour space is
// kept; grey pixels under an RGB profile become RGB; pixels under a grey
// profile that are stored as RGB (`keeps_grey` false: TIFF, WebP, or a
// picture rendered to RGB) are converted into sRGB and get sRGB's profile;
// any other profile (CMYK over decoded RGB, one that does not open) is left
// out and the pixels stay as they are. A grey profile reaches colour pixels
// only when they were made from grey ones, whose channels are equal.
Result<WrittenPixels> fit_profile(codecs::Image image, const std::optional<IccBytes>& profile, bool keeps_grey);

}  // namespace tarvilo
