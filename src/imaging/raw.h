// The display preview: the one entry through which every consumer of pixels
// reaches RAW, TIFF, AVIF and HEIF files. It answers a path the web view (and
// our decoders) can read, never pixels: the file itself, a same-stem JPEG
// beside a RAW file, or a JPEG produced once into the cache folder.
#pragma once
#include <filesystem>

#include "commands/states.h"
#include "core/result.h"
#include "imaging/raw_paths.h"
#include "imaging/sibling_jpeg.h"

namespace tarvilo {

struct PreviewOptions {
  CacheLimits limits;
  const AnalysisContext* context = nullptr;
  // Prune (throttled) after a preview file was produced.
  bool prune_after = true;
  // Treat a cached preview of zero bytes, or one that does not decode, as
  // missing: the front-end asks again this way after a picture failed to
  // load, and a torn cache file must not stay broken until the cache is
  // cleared.
  bool revalidate = false;
};

// The limits analyses and exports pass: 2048 MB and 30 days.
inline constexpr CacheLimits kFixedPreviewLimits{2048, 30};

Result<std::filesystem::path> raw_preview(const std::filesystem::path& path, const PreviewOptions& options);

// The display preview's path in the cache folder (created when missing);
// `oriented` mixes in the tag that marks previews carrying the photo's
// orientation (the RAW branch).
Result<std::filesystem::path> preview_cache_key(const std::filesystem::path& path, bool oriented);

// True when a cached JPEG is non-empty and decodes without error or warning.
bool cached_jpeg_is_sound(const std::filesystem::path& path);

}  // namespace tarvilo
