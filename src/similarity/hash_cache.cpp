/*
 * Converts a folder's hash cache to JSON text and back and stores that text in the folder's data
 * folder. Loading passes the text through the strict parser and then checks entry by entry; the
 * first bad field rejects the whole text, which the loader turns into an empty cache. Saving makes
 * sure of the data folder first, then renders the cache and replaces the file. Map keys are taken
 * as stored when reading and are not compared with the fields of their entry.
 */
#include "similarity/hash_cache.h"

#include <system_error>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "records/data_folder.h"
#include "similarity/stored_json.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// Checks the fields one after another and answers the first failure. The upper bound handed to
// unsigned_of is the maximum of the target type, so the narrowing casts below lose nothing; a
// change of a field's type needs a change of its bound.
Result<HashEntry> entry_from_json(const StrictJson& j) {
  if (j.kind != StrictJson::Kind::Object) return fail("entry is not an object");
  HashEntry e;
  StoredFields fields(j, {"name", "mtime", "algorithm", "hashSize", "hashBits"});
  TRY_STATUS(fields.check());
  const StrictJson& name = fields["name"];
  if (name.kind != StrictJson::Kind::String) return fail("name is not a string");
  e.name = name.text;
  auto mtime = unsigned_of(fields["mtime"], UINT64_MAX);
  if (!mtime) return fail(mtime.error());
  e.mtime = *mtime;
  const StrictJson& algorithm = fields["algorithm"];
  if (algorithm.kind != StrictJson::Kind::String) return fail("algorithm is not a string");
  auto a = algorithm_from_serialized(algorithm.text);
  if (!a) return fail("unknown algorithm `" + algorithm.text + "`");
  e.algorithm = *a;
  auto size = unsigned_of(fields["hashSize"], UINT32_MAX);
  if (!size) return fail(size.error());
  e.hash_size = uint32_t(*size);
  const StrictJson& bits = fields["hashBits"];
  if (bits.kind != StrictJson::Kind::Array) return fail("hashBits is not an array");
  e.hash_bits.reserve(bits.items.size());
  for (const auto& b : bits.items) {
    auto v = unsigned_of(b, 255);
    if (!v) return fail(v.error());
    e.hash_bits.push_back(uint8_t(*v));
  }
  return e;
}

}  // namespace

// The size is part of the key, so hashes of one photo at sizes 8 and 16 are two entries and
// neither overwrites the other.
std::string hash_cache_key(std::string_view file_name, SimilarityAlgorithm algorithm, uint32_t size) {
  std::string key;
  key.reserve(file_name.size() + 24);
  key.append(file_name);
  key.push_back('\x1f');
  key.append(display_name(algorithm));
  key.push_back('\x1f');
  key.append(std::to_string(size));
  return key;
}

std::string hash_cache_to_text(const HashCache& cache) {
  Json entries = Json::object();
  for (const auto& [key, e] : cache.entries) {
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["mtime"] = e.mtime;
    entry["algorithm"] = std::string(serialized_name(e.algorithm));
    entry["hashSize"] = e.hash_size;
    Json bits = Json::array();
    for (uint8_t b : e.hash_bits) bits.push_back(b);
    entry["hashBits"] = std::move(bits);
    entries[key] = std::move(entry);
  }
  Json root = Json::object();
  root["version"] = cache.version;
  root["entries"] = std::move(entries);
  return to_pretty(root);
}

Result<HashCache> hash_cache_from_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->kind != StrictJson::Kind::Object) return fail("hash cache is not an object");
  StoredFields fields(*parsed, {"version", "entries"});
  TRY_STATUS(fields.check());
  HashCache cache;
  auto version = unsigned_of(fields["version"], UINT32_MAX);
  if (!version) return fail(version.error());
  cache.version = uint32_t(*version);
  const StrictJson& entries = fields["entries"];
  if (entries.kind != StrictJson::Kind::Object) return fail("entries is not an object");
  for (const auto& m : entries.members) {
    auto e = entry_from_json(m.value);
    // The key goes in front of the reason, since the reason alone does not tell which entry
    // failed.
    if (!e) return fail(m.key + ": " + e.error());
    // A repeated key keeps the last entry, as a map reader does.
    cache.entries.insert_or_assign(m.key, std::move(*e));
  }
  return cache;
}

HashCache load_hash_cache(const fs::path& folder) {
  auto text = read_file(sidecar_data_path(folder, kHashCacheFile));
  if (!text) return {};
  auto cache = hash_cache_from_text(*text);
  // A text with another version may parse well and is still dropped, so its photos count as new
  // and are hashed again.
  if (!cache || cache->version != kHashCacheVersion) return {};
  return std::move(*cache);
}

Status save_hash_cache(const fs::path& folder, const HashCache& cache) {
  auto dir = ensure_sidecar_dir(folder);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  HashCache out;
  const HashCache* c = &cache;
  // The caller's cache is const, so only one with a different version is copied to be stamped; the
  // usual case writes through the pointer without a copy.
  if (cache.version != kHashCacheVersion) {
    out = cache;
    out.version = kHashCacheVersion;
    c = &out;
  }
  // Replaced by a rename so a run that ends half-way never leaves a torn
  // file; no flush, since a lost cache is only hashed again.
  AtomicWriteOptions options;
  options.flush = false;
  return write_file_atomic(*dir / kHashCacheFile, hash_cache_to_text(*c), options);
}

}  // namespace tarvilo::similarity
