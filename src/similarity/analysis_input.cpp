/*
 * Picks the file that stands in for a photo during analysis and decodes it, falling back to the
 * photo itself. decode_for_analysis asks analysis_input for a source and hands it to decode_path,
 * which turns read and decode errors alike into an empty result. A RAW photo read through a
 * preview raises a pending flag in the shared context, so pruning is left to the run.
 */
#include "similarity/analysis_input.h"

#include "cache/prune.h"
#include "imaging/codecs/codecs.h"
#include "imaging/file_bytes.h"
#include "imaging/raw.h"
#include "imaging/raw_paths.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

std::optional<codecs::Image> decode_path(const fs::path& path, const JpegScaleRule& jpeg_scale) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  const auto span = bytes->span();
  Result<codecs::Image> image = fail("");
  if (jpeg_scale && codecs::sniff_format(span) == codecs::ImageFormat::jpeg) {
    codecs::JpegDecodeOptions options;
    options.scale_rule = jpeg_scale;
    image = codecs::decode_jpeg(span, options);
  } else {
    image = codecs::decode_image(span);
  }
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

Result<fs::path> analysis_input(const fs::path& path, AnalysisContext& context) {
  PreviewOptions options;
  options.limits = kFixedPreviewLimits;
  options.context = &context;
  // The run prunes through its context (maybe_prune_cache), at most every
  // two seconds, instead of after every preview.
  options.prune_after = false;
  auto input = raw_preview(path, options);
  if (!input) return input;
  // A JPEG found beside the photo ends the work here, and the prune flag keeps its value.
  if (sibling_jpeg_for(context, path)) return input;
  if (auto ext = path_extension(path); ext && !ext->empty() && is_raw_extension(ascii_lower(*ext)))
    context.prune.prune_pending.store(true);
  return input;
}

std::optional<codecs::Image> decode_for_analysis(const fs::path& path, AnalysisContext& context,
                                                 const JpegScaleRule& jpeg_scale) {
  auto input = analysis_input(path, context);
  const fs::path& source = input ? *input : path;
  if (auto image = decode_path(source, jpeg_scale)) return image;
  // Tried only when the first attempt read a different file; the same path would just fail again.
  if (input && *input != path) return decode_path(path, jpeg_scale);
  return std::nullopt;
}

std::optional<codecs::Image> decode_for_analysis(const fs::path& path, AnalysisContext& context, uint32_t jpeg_cover) {
  if (jpeg_cover == 0) return decode_for_analysis(path, context, JpegScaleRule());
  return decode_for_analysis(path, context, [jpeg_cover](uint32_t width, uint32_t height) {
    // The longer side decides, so a 3000 x 4000 portrait is judged by 4000.
    return codecs::jpeg_scale_numerator(std::max(width, height), jpeg_cover);
  });
}

}  // namespace tarvilo::similarity
