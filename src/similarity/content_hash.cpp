#include "similarity/content_hash.h"

#include <atomic>

#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/siphash.h"
#include "core/raw_kinds.h"
#include "imaging/codecs/codecs.h"
#include "imaging/file_bytes.h"
#include "imaging/raw_paths.h"
#include "similarity/analysis_input.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRowPixels = 4096;

void write_samples(SipHasher13& h, const std::vector<uint8_t>& v) { h.write(v.data(), v.size()); }

void write_samples(SipHasher13& h, const std::vector<uint16_t>& v) {
  // Little-endian whatever the machine, so the hash is the file's.
  std::vector<uint8_t> bytes(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) bytes[i * 2] = uint8_t(v[i]), bytes[i * 2 + 1] = uint8_t(v[i] >> 8);
  h.write(bytes.data(), bytes.size());
}

// Every pixel as RGBA of the sample type, chunked into the hasher: one call
// per pixel would cost more than the hashing itself.
template <class T>
void hash_rgba(SipHasher13& h, const T* samples, size_t pixels, uint8_t channels, T opaque) {
  std::vector<T> chunk;
  chunk.reserve(kRowPixels * 4);
  for (size_t p = 0; p < pixels; ++p) {
    const T* s = samples + p * channels;
    switch (channels) {
      case 1: chunk.insert(chunk.end(), {s[0], s[0], s[0], opaque}); break;
      case 2: chunk.insert(chunk.end(), {s[0], s[0], s[0], s[1]}); break;
      case 3: chunk.insert(chunk.end(), {s[0], s[1], s[2], opaque}); break;
      default: chunk.insert(chunk.end(), {s[0], s[1], s[2], s[3]}); break;
    }
    if (chunk.size() >= kRowPixels * 4) {
      write_samples(h, chunk);
      chunk.clear();
    }
  }
  write_samples(h, chunk);
}

// 16-bit samples that are all 8-bit values widened (v x 257) hold an 8-bit
// picture exactly: it hashes as that picture does.
bool widened_from_8_bits(const codecs::Image& img) {
  const uint16_t* s = img.samples16();
  const size_t n = size_t(img.width) * img.height * img.channels;
  for (size_t i = 0; i < n; ++i)
    if (s[i] % 257 != 0) return false;
  return true;
}

bool decodes_itself(const fs::path& path) {
  auto ext = path_extension(path);
  return !ext || ext->empty() || !is_raw_extension(ascii_lower(*ext));
}

// The photo's own pixels at their own depth (HEIF and AVIF through libheif
// whatever their brand), never a display preview.
std::optional<codecs::Image> decode_own(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  const auto span = bytes->span();
  const std::string ext = ascii_lower(path_extension(path).value_or(""));
  const bool heif = ext == "heic" || ext == "heif" || ext == "avif";
  auto image = heif ? codecs::decode_heif(span) : codecs::decode_image(span);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

uint64_t pixel_hash(const codecs::Image& in) {
  const bool deep = in.bit_depth == 16 && !widened_from_8_bits(in);
  const codecs::Image eight = in.bit_depth == 8 || deep ? codecs::Image{} : codecs::to_8bit(in);
  const codecs::Image& img = in.bit_depth == 8 || deep ? in : eight;
  SipHasher13 h;
  h.write_u32(img.width);
  h.write_u32(img.height);
  const size_t n = size_t(img.width) * img.height;
  if (deep) hash_rgba<uint16_t>(h, img.samples16(), n, img.channels, 0xFFFF);
  else hash_rgba<uint8_t>(h, img.pixels.data(), n, img.channels, 0xFF);
  return h.finish();
}

std::optional<uint64_t> content_hash(const fs::path& path, AnalysisContext& context) {
  // "Exact" means the same pixels: a photo the program decodes itself is
  // hashed from its own file at its own depth (a TIFF's or HEIF's display
  // preview is a quality-75 JPEG); RAW files from their analysis input.
  if (decodes_itself(path)) {
    if (auto image = decode_own(path)) return pixel_hash(*image);
  } else if (auto image = decode_for_analysis(path, context, 0)) {
    return pixel_hash(*image);
  }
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
