#include "similarity/content_hash.h"

#include <atomic>

#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/siphash.h"
#include "imaging/codecs/codecs.h"
#include "similarity/analysis_input.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRowPixels = 4096;

}  // namespace

uint64_t pixel_hash(const codecs::Image& in) {
  const codecs::Image eight = in.bit_depth == 8 ? codecs::Image{} : codecs::to_8bit(in);
  const codecs::Image& img = in.bit_depth == 8 ? in : eight;
  SipHasher13 h;
  h.write_u32(img.width);
  h.write_u32(img.height);
  const size_t n = size_t(img.width) * img.height;
  const uint8_t ch = img.channels;
  // Pixels go to the hasher in chunks of RGBA: one call per pixel would cost
  // more than the hashing itself.
  std::vector<uint8_t> chunk;
  chunk.reserve(kRowPixels * 4);
  for (size_t p = 0; p < n; ++p) {
    const uint8_t* s = img.pixels.data() + p * ch;
    switch (ch) {
      case 1: chunk.insert(chunk.end(), {s[0], s[0], s[0], 255}); break;
      case 2: chunk.insert(chunk.end(), {s[0], s[0], s[0], s[1]}); break;
      case 3: chunk.insert(chunk.end(), {s[0], s[1], s[2], 255}); break;
      default: chunk.insert(chunk.end(), {s[0], s[1], s[2], s[3]}); break;
    }
    if (chunk.size() >= kRowPixels * 4) {
      h.write(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  h.write(chunk.data(), chunk.size());
  return h.finish();
}

std::optional<uint64_t> content_hash(const fs::path& path, AnalysisContext& context) {
  if (auto image = decode_for_analysis(path, context, 0)) return pixel_hash(*image);
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return siphash13(*bytes);
}

std::vector<std::optional<uint64_t>> content_hashes(const std::vector<fs::path>& paths, AnalysisContext& context,
                                                    ProgressReporter& reporter) {
  const size_t n = paths.size();
  std::vector<std::optional<uint64_t>> out(n);
  std::atomic<size_t> done{0};
  run_on_analysis_pool(n, [&](size_t i) {
    if (reporter.cancelled()) return;
    out[i] = content_hash(paths[i], context);
    maybe_prune_cache(context.prune);
    reporter.report(uint8_t((done.fetch_add(1) + 1) * 99 / std::max<size_t>(n, 1)));
  });
  return out;
}

}  // namespace tarvilo::similarity
