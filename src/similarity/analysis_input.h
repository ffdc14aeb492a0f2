// Which file an analysis decodes for a photo, and the decoding itself. RAW,
// TIFF, AVIF and HEIF photos are read through their display previews (or the
// camera's JPEG beside a RAW file); everything else is read as it is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.h"
#include "imaging/codecs/image.h"
#include "imaging/sibling_jpeg.h"

namespace tarvilo::similarity {

// The file to decode in place of `path`, or the preview's error text. Marks
// the context's prune pending when a RAW file was read through a preview in
// the cache folder. Orientation is never applied.
Result<std::filesystem::path> analysis_input(const std::filesystem::path& path, AnalysisContext& context);

// Pixels of the analysis input, else of the photo's own file; nothing when
// neither decodes. `jpeg_cover` > 0 lets a JPEG decode at the smallest DCT
// scale whose longer side still covers that many pixels (0: full size).
std::optional<codecs::Image> decode_for_analysis(const std::filesystem::path& path, AnalysisContext& context,
                                                 uint32_t jpeg_cover);
// The same with the DCT scale of a JPEG (in eighths: 1, 2, 4 or 8) chosen
// from its stored width and height (an empty rule: full size).
using JpegScaleRule = std::function<unsigned(uint32_t width, uint32_t height)>;
std::optional<codecs::Image> decode_for_analysis(const std::filesystem::path& path, AnalysisContext& context,
                                                 const JpegScaleRule& jpeg_scale);

}  // namespace tarvilo::similarity
