// The exact mode's content hash: SipHash-1-3 (zero key) over the decoded
// pixels as RGBA with the size in front, so the same picture stored in two
// lossless formats hashes the same; a file no decoder reads is hashed by its
// bytes. Photos that are no RAW files are decoded from their own file at
// their own depth; RAW files through their analysis input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "imaging/codecs/image.h"
#include "imaging/sibling_jpeg.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

// Width and height (4 bytes little-endian each), then every pixel as 8-bit
// RGBA; a 16-bit picture as 16-bit RGBA (little-endian samples, alpha
// 65535), unless all its samples are 8-bit values widened (v x 257).
uint64_t pixel_hash(const codecs::Image& image);

std::optional<uint64_t> content_hash(const std::filesystem::path& path, AnalysisContext& context);

// One per input, on the run's pool; progress up to 99.
std::vector<std::optional<uint64_t>> content_hashes(const std::vector<std::filesystem::path>& paths,
                                                    AnalysisContext& context, ProgressReporter& reporter);

}  // namespace tarvilo::similarity
