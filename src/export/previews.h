// The developed preview of a generic RAW file with a development and
// geometry applied, and the histograms of a photo as it will look.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "commands/states.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/codecs/image.h"
#include "records/sidecar.h"

namespace tarvilo {

// "generic-preview-K.png" beside the LibRaw development, produced once per
// key under its production lock; the cache is pruned (throttled) afterwards.
Result<std::filesystem::path> develop_generic_preview(const std::filesystem::path& raw, const Develop& develop,
                                                      const std::optional<Transform>& transform,
                                                      const CacheLimits& limits);
// The key over the development's path and the normalised record's texts.
std::string generic_preview_key(const std::filesystem::path& development, const Sidecar& normalised);
// How many previews this process rendered (tests check concurrent requests
// render once).
uint64_t generic_preview_render_count();

struct Histogram {
  std::array<uint32_t, 256> r{}, g{}, b{};
};
// Counts of every pixel's 8-bit value per channel (16-bit v -> (v+128)/257).
Histogram count_histogram(const codecs::Image& image);
// Nearest-neighbour fit into 512 x 512 (enlarging smaller pictures).
codecs::Image reduce_for_histogram(const codecs::Image& image);
Result<Histogram> compute_histogram(const std::filesystem::path& image, const std::optional<Sidecar>& sidecar);
Json histogram_to_json(const Histogram& h);
// Decodes this process did for histograms (tests check the cache).
uint64_t histogram_decode_count();

}  // namespace tarvilo
