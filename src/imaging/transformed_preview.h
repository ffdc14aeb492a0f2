// The displayable file of a RAW, TIFF, AVIF or HEIF photo for the preview
// pane and the compare window: the display source itself, or a cached PNG of
// it with a geometry (quarter turn, straightening, crop) baked in.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command.h"
#include "commands/states.h"
#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

// The optional `transform` argument of a command: absent or null gives
// nothing; a value that does not read as a Transform fails with the shell's
// invalid-argument text for that key.
Result<std::optional<Transform>> read_transform_arg(const Args& args, std::string_view key = "transform");

// The cache key of a transformed preview: the source path, its modification
// time and the compact text of the normalised transform. A given orientation
// (a source turned by its photo's orientation instead of its own EXIF) is
// hashed after them as the text "orientation N", so such a picture never
// shares a name with the source's plain transformed preview.
std::string transformed_preview_key(const std::filesystem::path& source, int64_t mtime_sec, uint32_t mtime_nsec,
                                    const Transform& normalised, std::optional<uint16_t> orientation = std::nullopt);

// The source itself for an identity transform, else the cached
// "transformed-K.png" (produced on first use, one production at a time).
// The picture is turned upright first: the PNG carries no EXIF, and a
// portrait photo would otherwise show sideways with its crop on the wrong
// axes. The turn is the source's own EXIF orientation, or `orientation` when
// given: a Nikon render records none and is stored as its RAW data is, so it
// is turned by the RAW's orientation (then even an identity transform gives
// an upright PNG unless that orientation is 1).
Result<std::filesystem::path> render_transformed_preview(const std::filesystem::path& source,
                                                         const Transform& transform,
                                                         std::optional<uint16_t> orientation = std::nullopt);

// raw_preview (pruning after producing), then the transformed preview when a
// transform is given.
Result<std::filesystem::path> decode_raw_for_display_task(const std::filesystem::path& image, const CacheLimits& limits,
                                                          const std::optional<Transform>& transform);

}  // namespace tarvilo
