/*
 * Turns the map of capture times into one JSON object and back, and carries it between memory and
 * disk. Loading goes from the file through the strict parser to one record per path; a refusal at
 * any depth drops the whole text, so the cache starts empty rather than half filled. Saving runs
 * only while the shared dirty flag is raised, which a listing does after merging new entries, and
 * renders the map with its lock held.
 */
#include "browse/taken_at_cache.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/json_strict.h"

namespace tarvilo::browse {

namespace {

// The reader follows the stored format exactly: known keys in any order,
// unknown keys passed over, a missing "taken_at" or "modified" as null, and
// the whole file refused on a wrong type, a missing "stamp" or "size", or a
// known key twice in one record. A path met twice keeps the later record.
std::optional<FileStamp> read_stamp(const StrictJson& v) {
  if (v.kind != StrictJson::Kind::Object) return std::nullopt;
  FileStamp stamp;
  bool size = false, modified = false;
  for (const StrictMember& m : v.members) {
    if (m.key == "size") {
      // The flag marks a size already seen, so a second one refuses the record even when both
      // agree.
      if (size || m.value.kind != StrictJson::Kind::Unsigned) return std::nullopt;
      size = true;
      stamp.size = m.value.u;
    } else if (m.key == "modified") {
      if (modified) return std::nullopt;
      modified = true;
      // Null still counts as seen, and leaves a stamp without a time, which the look-up never
      // accepts as a hit.
      if (m.value.kind == StrictJson::Kind::Null) continue;
      const auto& items = m.value.items;
      if (m.value.kind != StrictJson::Kind::Array || items.size() != 2) return std::nullopt;
      // The pair is seconds, then nanoseconds. 4294967295 still fits the 32-bit second field;
      // 4294967296 would wrap to 0 in the cast below, so it is refused first.
      if (items[0].kind != StrictJson::Kind::Unsigned || items[1].kind != StrictJson::Kind::Unsigned ||
          items[1].u > UINT32_MAX) {
        return std::nullopt;
      }
      stamp.modified = FileTime{items[0].u, static_cast<uint32_t>(items[1].u)};
    }
  }
  if (!size) return std::nullopt;
  return stamp;
}

std::optional<CachedTimestamp> read_entry(const StrictJson& v) {
  if (v.kind != StrictJson::Kind::Object) return std::nullopt;
  std::optional<FileStamp> stamp;
  std::optional<int64_t> taken_at;
  bool taken_seen = false;
  for (const StrictMember& m : v.members) {
    if (m.key == "stamp") {
      // The optional doubles as the seen mark, because a stamp that cannot be read returns at
      // once. The capture time needs its own flag: null is a valid value there.
      if (stamp) return std::nullopt;
      stamp = read_stamp(m.value);
      if (!stamp) return std::nullopt;
    } else if (m.key == "taken_at") {
      if (taken_seen) return std::nullopt;
      taken_seen = true;
      if (m.value.kind == StrictJson::Kind::Signed) {
        taken_at = m.value.i;
      } else if (m.value.kind == StrictJson::Kind::Unsigned && m.value.u <= uint64_t(INT64_MAX)) {
        // The bound keeps the cast from changing the value: 9223372036854775807 passes, and one
        // more is refused instead of turning negative.
        taken_at = static_cast<int64_t>(m.value.u);
      } else if (m.value.kind != StrictJson::Kind::Null) {
        return std::nullopt;
      }
    }
  }
  if (!stamp) return std::nullopt;
  return CachedTimestamp{*stamp, taken_at};
}

}  // namespace

Result<TakenAtEntries> parse_taken_at_cache(std::string_view text) {
  auto doc = parse_strict_json(text);  // exactly one value, nothing after it
  if (!doc) return fail(std::move(doc).error());
  if (doc->kind != StrictJson::Kind::Object) return fail("the capture-time cache is not an object");
  TakenAtEntries entries;
  entries.reserve(doc->members.size());
  for (const StrictMember& m : doc->members) {
    auto entry = read_entry(m.value);
    if (!entry) return fail("malformed capture-time cache entry: " + m.key);
    entries.insert_or_assign(m.key, *entry);
  }
  return entries;
}

// One image gives, for example, {"/a.jpg":{"stamp":{"size":10,"modified":[5,7]},"taken_at":null}};
// an empty map gives {}. The keys must stay those the reader looks for, since it passes over
// unknown ones.
std::string taken_at_cache_json(const TakenAtEntries& entries) {
  std::string out;
  out.reserve(entries.size() * 120 + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [path, e] : entries) {
    if (!first) out.push_back(',');
    first = false;
    // A path may hold bytes that are not UTF-8, on which a plain dump throws. They are written as
    // replacement characters, so after a reload that entry no longer matches its path and the
    // image is read again.
    out += Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ":{\"stamp\":{\"size\":";
    out += std::to_string(e.stamp.size);
    out += ",\"modified\":";
    if (e.stamp.modified) {
      out += '[' + std::to_string(e.stamp.modified->seconds) + ',' + std::to_string(e.stamp.modified->nanoseconds) + ']';
    } else {
      out += "null";
    }
    out += "},\"taken_at\":";
    out += e.taken_at ? std::to_string(*e.taken_at) : std::string("null");
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::shared_ptr<TakenAtCache> read_taken_at_cache(const std::optional<std::filesystem::path>& file) {
  auto cache = std::make_shared<TakenAtCache>();
  cache->path = file;
  if (!file) return cache;
  auto text = read_file(*file);
  if (!text) return cache;
  // Parsing is finished before the map is touched, so a refused text leaves it empty. The dirty
  // flag stays lowered: what was just loaded needs no saving.
  if (auto entries = parse_taken_at_cache(*text)) *cache->entries->lock_ignoring_poison() = std::move(*entries);
  return cache;
}

Result<std::shared_ptr<TakenAtCache>> load_taken_at_cache(const std::filesystem::path& app_cache_dir) {
  return read_taken_at_cache(app_cache_dir / kTakenAtCacheFileName);
}

void manage_taken_at_cache(ManagedStates& states, std::shared_ptr<TakenAtCache> cache) {
  if (states.has<TakenAtCache>()) return;
  states.manage(std::move(cache));
}

void write_taken_at_cache(const TakenAtCache& cache) {
  if (!cache.path) return;
  // One exchange: of two concurrent saves exactly one writes.
  if (!cache.dirty->exchange(false)) return;
  // Locked after the flag is lowered, in that order: entries merged in between raise the flag
  // again, which costs at most a repeated write. Lowering it after the lock is released could wipe
  // out the mark of entries the file lacks.
  auto guard = cache.entries->lock();
  if (!guard) return;
  std::error_code ec;
  const auto folder = cache.path->parent_path();
  // A bare file name has an empty parent and nothing to create; a folder that already exists is no
  // error.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return;
  // Held for the whole write so the file is one consistent state.
  const std::string text = taken_at_cache_json(**guard);
  AtomicWriteOptions opts;
  opts.flush = false;  // a lost cache only costs re-reading dates
  opts.temp_extension = "json.tmp";
  (void)write_file_atomic(*cache.path, text, opts);
}

}  // namespace tarvilo::browse
