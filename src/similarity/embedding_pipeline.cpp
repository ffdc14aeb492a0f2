/*
 * Returns one vector per photo, taken from a JSON cache kept per folder where the stored
 * modification time still matches, and computed otherwise. embedding_grouping loads the caches,
 * lists the misses and runs the model on them in parallel, then merges, trims and saves the caches
 * itself. The workers never touch the caches, so those need no lock. The results are read back
 * from the merged caches, so the merge has to come before the final read.
 */
#include "similarity/embedding_pipeline.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "records/data_folder.h"
#include "similarity/hash_pipeline.h"
#include "similarity/stored_json.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// Share of the progress bar this step fills. With 200 photos and 50 misses it starts at 150 * 70 /
// 200 = 52, since photos that need no run count as done.
constexpr uint8_t kEmbeddingShare = 70;

struct WorkItem {
  size_t folder = 0;
  size_t index = 0;
  uint64_t mtime = 0;
};

// Shortest text that reads back to the same 32-bit value; JSON has no
// infinities or NaN, which a unit vector never holds, so they become 0.
void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Result<float> float_of(const StrictJson& j) {
  if (!j.is_number()) return fail("embedding value is not a number");
  // The number's own text is parsed straight to 32 bits, as going through double can round twice
  // and miss the stored value by one step. Integers and text that from_chars rejects take the
  // double route.
  if (j.kind == StrictJson::Kind::Float && !j.text.empty()) {
    float v = 0;
    auto r = std::from_chars(j.text.data(), j.text.data() + j.text.size(), v);
    if (r.ec == std::errc()) return v;
  }
  return float(j.as_double());
}

Result<AiEmbeddingEntry> entry_from_json(const StrictJson& j) {
  if (j.kind != StrictJson::Kind::Object) return fail("entry is not an object");
  StoredFields fields(j, {"mtime", "embedding"});
  TRY_STATUS(fields.check());
  AiEmbeddingEntry e;
  auto mtime = unsigned_of(fields["mtime"], UINT64_MAX);
  if (!mtime) return fail(mtime.error());
  e.mtime = *mtime;
  const StrictJson& values = fields["embedding"];
  if (values.kind != StrictJson::Kind::Array) return fail("embedding is not an array");
  e.embedding.reserve(values.items.size());
  for (const auto& v : values.items) {
    auto f = float_of(v);
    if (!f) return fail(f.error());
    e.embedding.push_back(*f);
  }
  return e;
}

// A member that is absent reads as 0.
Result<uint32_t> optional_u32_member(const StrictJson& object, std::string_view key) {
  for (const auto& m : object.members)
    if (m.key == key) {
      auto v = unsigned_of(m.value, UINT32_MAX);
      if (!v) return fail(v.error());
      return uint32_t(*v);
    }
  return 0u;
}

bool valid_for(const AiEmbeddingCache& cache, EmbeddingModel model) {
  const auto& info = model_info(model);
  // A dimension of 0 means the file had none, and it passes. The version matters only once there
  // are entries: a MobileNetV3 file marked 2 is dropped because 3 is expected, while one without
  // entries is kept and gets the current number when saved.
  if (cache.embedding_dim != 0 && cache.embedding_dim != info.embedding_dim) return false;
  return cache.entries.empty() || cache.preprocess_version == info.preprocess_version;
}

}  // namespace

std::string embedding_cache_to_text(const AiEmbeddingCache& cache) {
  std::string out = "{\n  \"embeddingDim\": " + std::to_string(cache.embedding_dim) +
                    ",\n  \"preprocessVersion\": " + std::to_string(cache.preprocess_version) + ",\n  \"entries\": {";
  bool first = true;
  // The entries are a sorted map, so equal caches give identical text. Names go through the JSON
  // writer for escaping.
  for (const auto& [name, e] : cache.entries) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += to_compact(Json(name));
    out += ": {\n      \"mtime\": " + std::to_string(e.mtime) + ",\n      \"embedding\": [";
    for (size_t k = 0; k < e.embedding.size(); ++k) {
      out += k == 0 ? "\n        " : ",\n        ";
      append_float(out, e.embedding[k]);
    }
    out += e.embedding.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  out += first ? "}\n}" : "\n  }\n}";
  return out;
}

Result<AiEmbeddingCache> embedding_cache_from_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->kind != StrictJson::Kind::Object) return fail("embedding cache is not an object");
  AiEmbeddingCache cache;
  auto dim = optional_u32_member(*parsed, "embeddingDim");
  if (!dim) return fail(dim.error());
  auto version = optional_u32_member(*parsed, "preprocessVersion");
  if (!version) return fail(version.error());
  cache.embedding_dim = *dim;
  cache.preprocess_version = *version;
  StoredFields fields(*parsed, {"entries"});
  TRY_STATUS(fields.check());
  TRY_STATUS(read_entries(fields["entries"], cache.entries, entry_from_json));
  return cache;
}

AiEmbeddingCache load_embedding_cache(const fs::path& folder, EmbeddingModel model) {
  auto text = read_file(sidecar_data_path(folder, model_info(model).cache_file));
  // A missing, malformed or outdated cache ends the same way, without an error: the cache starts
  // empty and the folder's photos become misses.
  if (!text) return {};
  auto cache = embedding_cache_from_text(*text);
  if (!cache || !valid_for(*cache, model)) return {};
  return std::move(*cache);
}

std::vector<std::optional<std::vector<float>>> embedding_grouping(const std::vector<fs::path>& paths,
                                                                 EmbeddingModel model, ProgressReporter& reporter) {
  const size_t n = paths.size();
  std::vector<std::optional<std::vector<float>>> out(n);
  if (n == 0) return out;

  const std::vector<FolderGroup> folders = group_by_folder(paths);
  std::vector<AiEmbeddingCache> caches;
  std::vector<bool> changed(folders.size(), false);
  caches.reserve(folders.size());
  for (const auto& f : folders) caches.push_back(load_embedding_cache(f.folder, model));

  std::vector<std::optional<std::string>> names(n);
  for (size_t i = 0; i < n; ++i) names[i] = file_name_of(paths[i]);
  const bool have_model = model_path(model).has_value();

  std::vector<WorkItem> misses;
  for (size_t f = 0; f < folders.size() && !reporter.cancelled(); ++f)
    for (size_t i : folders[f].indices) {
      if (reporter.cancelled()) break;
      if (!names[i]) continue;
      const uint64_t mtime = mtime_seconds(paths[i]);
      auto it = caches[f].entries.find(*names[i]);
      // The test is equality, not newer-than, so a photo replaced by an older copy is computed
      // again as well. The time is read before the model runs, so a change made during the run
      // shows up as a miss next time.
      if (it != caches[f].entries.end() && it->second.mtime == mtime) continue;
      misses.push_back({f, i, mtime});
    }

  std::vector<fs::path> miss_paths;
  miss_paths.reserve(misses.size());
  for (const WorkItem& m : misses) miss_paths.push_back(paths[m.index]);
  AnalysisContext context{map_raw_to_sibling_jpeg(miss_paths), AnalysisPrune{}};

  std::atomic<size_t> done{n - misses.size()};
  reporter.report(uint8_t(done.load() * kEmbeddingShare / n));
  // One slot per miss, so workers write their results without a lock. When there is no model the
  // slots stay empty, and the cached vectors are still returned.
  std::vector<std::optional<std::vector<float>>> computed(misses.size());
  if (have_model) {
    run_on_analysis_pool(misses.size(), [&](size_t k) {
      if (reporter.cancelled()) return;
      computed[k] = run_embedding_model(model, paths[misses[k].index], context, reporter);
      maybe_prune_cache(context.prune);
      reporter.report(uint8_t((done.fetch_add(1) + 1) * kEmbeddingShare / n));
    });
  }
  release_model_plans(model);

  for (size_t k = 0; k < misses.size(); ++k) {
    if (!computed[k]) continue;
    const WorkItem& m = misses[k];
    caches[m.folder].entries.insert_or_assign(*names[m.index], AiEmbeddingEntry{m.mtime, std::move(*computed[k])});
    changed[m.folder] = true;
  }

  const auto& info = model_info(model);
  for (size_t f = 0; f < folders.size(); ++f) {
    // Only names from this run survive in a folder's cache. A photo that was deleted or left out
    // of paths loses its vector, and that alone is reason enough to save the file.
    std::unordered_set<std::string> present;
    for (size_t i : folders[f].indices)
      if (names[i]) present.insert(*names[i]);
    if (std::erase_if(caches[f].entries, [&](const auto& kv) { return !present.contains(kv.first); }) > 0)
      changed[f] = true;
    if (!changed[f]) continue;
    caches[f].embedding_dim = info.embedding_dim;
    caches[f].preprocess_version = info.preprocess_version;
    (void)save_folder_cache(folders[f].folder, info.cache_file, embedding_cache_to_text(caches[f]));
  }

  for (size_t f = 0; f < folders.size(); ++f)
    for (size_t i : folders[f].indices) {
      if (!names[i]) continue;
      // Results are placed by index through the folder groups, so they keep the order of paths; a
      // photo without a name or an entry stays empty.
      auto it = caches[f].entries.find(*names[i]);
      if (it != caches[f].entries.end()) out[i] = it->second.embedding;
    }
  if (context.prune.prune_pending.load()) prune_cache(kAnalysisPruneSizeMb, kAnalysisPruneAgeDays);
  return out;
}

}  // namespace tarvilo::similarity
