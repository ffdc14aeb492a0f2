/*
 * Gives each photo of a run its perceptual hash, from the folder's stored cache where the
 * modification time still matches and by decoding where it does not. The inputs are grouped by
 * folder and one cache is loaded per folder; the misses are hashed on the pool, merged back on the
 * calling thread, and changed caches are saved. The results are then read from the merged caches,
 * so fresh and stored hashes take the same way out.
 */
#include "similarity/hash_pipeline.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "cache/prune.h"
#include "core/paths.h"
#include "similarity/analysis_input.h"
#include "similarity/hash_cache.h"
#include "similarity/perceptual_hash.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kHashShare = 70;

// The time is read before the decode, so a photo rewritten during the run is stored with its older
// time and misses again next run.
struct Miss {
  size_t index = 0;
  uint64_t mtime = 0;
};

struct Computed {
  size_t index = 0;
  uint64_t mtime = 0;
  std::vector<uint8_t> bits;
};

// Multiplies before dividing to stay in whole numbers: 5 of 8 gives 350 / 8 = 43. The max keeps n
// = 0 from dividing by zero.
uint8_t share_of(size_t done, size_t n) { return uint8_t(done * kHashShare / std::max<size_t>(n, 1)); }

// The hash size the bits are computed at: the double gradient needs an even
// grid; the entry keeps the run's size.
uint32_t computed_size(SimilarityAlgorithm algorithm, uint32_t size) {
  // Rounds up to even: 9 becomes 10 / 2 * 2 = 10, while 8 becomes 9 / 2 * 2 = 8.
  return algorithm == SimilarityAlgorithm::doubleGradient ? (size + 1) / 2 * 2 : size;
}

std::optional<std::vector<uint8_t>> hash_photo(const fs::path& path, AnalysisContext& context,
                                               SimilarityAlgorithm algorithm, uint32_t size) {
  // A JPEG decodes at the smallest DCT scale that still covers the hash
  // input: the scaled decode averages 8x8 blocks much as the box reduction
  // would, at a fraction of the cost of a full-size decode.
  auto image = decode_for_analysis(path, context, kHashInputMax);
  if (!image) return std::nullopt;
  return perceptual_hash(*image, algorithm, computed_size(algorithm, size));
}

}  // namespace

uint64_t mtime_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec > 0 ? uint64_t(st.st_mtim.tv_sec) : 0;
}

std::optional<std::string> file_name_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return lossy_utf8(name.native());
}

HashResults hash_grouping(const std::vector<fs::path>& paths, SimilarityAlgorithm algorithm, uint32_t size,
                          ProgressReporter& reporter) {
  const size_t n = paths.size();
  HashResults out;
  out.hashes.resize(n);
  if (n == 0) return out;

  const std::vector<FolderGroup> folders = group_by_folder(paths);
  std::vector<HashCache> caches;
  std::vector<bool> changed(folders.size(), false);
  std::vector<size_t> folder_of(n, 0);
  caches.reserve(folders.size());
  for (size_t f = 0; f < folders.size(); ++f) {
    caches.push_back(load_hash_cache(folders[f].folder));
    for (size_t i : folders[f].indices) folder_of[i] = f;
  }

  std::vector<std::optional<std::string>> names(n);
  std::vector<Miss> misses;
  for (size_t i = 0; i < n; ++i) {
    // Filled in before the cancel check on purpose: the clean-up below erases entries whose name
    // is not in this list, so a cancelled run would otherwise throw away hashes of photos that are
    // still there.
    names[i] = file_name_of(paths[i]);
    if (reporter.cancelled() || !names[i]) continue;
    const uint64_t mtime = mtime_seconds(paths[i]);
    const auto& entries = caches[folder_of[i]].entries;
    auto it = entries.find(hash_cache_key(*names[i], algorithm, size));
    if (it != entries.end() && it->second.mtime == mtime) continue;
    misses.push_back({i, mtime});
  }

  std::vector<fs::path> miss_paths;
  miss_paths.reserve(misses.size());
  for (const Miss& m : misses) miss_paths.push_back(paths[m.index]);
  AnalysisContext context{map_raw_to_sibling_jpeg(miss_paths), AnalysisPrune{}};

  // Whatever is not a miss counts as done from the start: with 10 photos and 4 misses the first
  // report is 6 * 70 / 10 = 42.
  std::atomic<size_t> done{n - misses.size()};
  reporter.report(share_of(done.load(), n));
  // One slot per miss, sized up front, so each task writes only its own slot and needs no lock. A
  // slot stays empty after a cancel or a failed decode.
  std::vector<std::optional<Computed>> computed(misses.size());
  run_on_analysis_pool(misses.size(), [&](size_t k) {
    if (reporter.cancelled()) return;
    const Miss& m = misses[k];
    if (auto bits = hash_photo(paths[m.index], context, algorithm, size))
      computed[k] = Computed{m.index, m.mtime, std::move(*bits)};
    maybe_prune_cache(context.prune);
    reporter.report(share_of(done.fetch_add(1) + 1, n));
  });

  for (auto& c : computed) {
    if (!c) continue;
    const size_t f = folder_of[c->index];
    HashEntry e{*names[c->index], c->mtime, algorithm, size, std::move(c->bits)};
    // The key can still read e.name because std::move only casts; the entry is moved inside the
    // call, after both arguments are evaluated.
    caches[f].entries.insert_or_assign(hash_cache_key(e.name, algorithm, size), std::move(e));
    changed[f] = true;
  }

  for (size_t f = 0; f < folders.size(); ++f) {
    std::unordered_set<std::string> present;
    for (size_t i : folders[f].indices)
      if (names[i]) present.insert(*names[i]);
    // Matched by name alone, so entries of every algorithm and size go once their photo is no
    // longer among the inputs.
    const size_t removed =
        std::erase_if(caches[f].entries, [&](const auto& kv) { return !present.contains(kv.second.name); });
    if (removed > 0) changed[f] = true;
    // A cache that cannot be saved is hashed again next time.
    if (changed[f]) (void)save_hash_cache(folders[f].folder, caches[f]);
  }

  for (size_t i = 0; i < n; ++i) {
    if (!names[i]) continue;
    const auto& entries = caches[folder_of[i]].entries;
    auto it = entries.find(hash_cache_key(*names[i], algorithm, size));
    if (it == entries.end()) continue;
    out.hashes[i] = it->second.hash_bits;
    ++out.count;
  }
  if (context.prune.prune_pending.load()) prune_cache(kAnalysisPruneSizeMb, kAnalysisPruneAgeDays);
  return out;
}

}  // namespace tarvilo::similarity
