/*
 * Keeps the table of running grouping jobs, one per window, and the saved groups of a folder. A
 * job is begun, which hands out its id, then claimed once with that id; the guard from the claim
 * removes the entry when released, and a job that was never claimed is dropped instead. Each step
 * holds the table's lock and compares the id, so a late call for an earlier job leaves the
 * window's present one alone. Groups are saved with a fingerprint and come back only to a caller
 * that gives the same one.
 */
#include "similarity/jobs.h"

#include <cerrno>
#include <system_error>

#include "core/atomic_file.h"
#include "core/json_strict.h"
#include "core/os_error.h"
#include "records/data_folder.h"
#include "similarity/stored_json.h"
#include "similarity/texts.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// Runs with and without subfolders have separate files, so saving one kind leaves the other in
// place.
std::string_view saved_file_name(bool include_subfolders) {
  return include_subfolders ? kSavedGroupsRecursiveFile : kSavedGroupsFile;
}

Result<Groups> groups_from_json(const StrictJson& j) {
  if (j.kind != StrictJson::Kind::Array) return fail("invalid type: expected a sequence" + position_suffix(j.end));
  Groups out;
  out.reserve(j.items.size());
  for (const auto& g : j.items) {
    if (g.kind != StrictJson::Kind::Array) return fail("invalid type: expected a sequence" + position_suffix(g.end));
    std::vector<std::string> group;
    group.reserve(g.items.size());
    for (const auto& p : g.items) {
      if (p.kind != StrictJson::Kind::String) return fail("invalid type: expected a string" + position_suffix(p.end));
      group.push_back(p.text);
    }
    out.push_back(std::move(group));
  }
  return out;
}

Result<std::string> fingerprint_of(const StrictJson& j) {
  if (j.kind != StrictJson::Kind::String) return fail("invalid type: expected a string" + position_suffix(j.end));
  return j.text;
}

// Removes a file; one that is not there is no error.
Status remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec));
  return ok();
}

}  // namespace

void SimilarityJobGuard::release() noexcept {
  if (!jobs_) return;
  // Clearing the pointer first makes a second release return at once.
  SimilarityJobs* jobs = std::exchange(jobs_, nullptr);
  // A job ends also when the lock is broken: its entry must not block the
  // window for good.
  auto guard = jobs->jobs.lock_ignoring_poison();
  auto it = guard->find(window_);
  if (it != guard->end() && it->second.id == id_) guard->erase(it);
}

Result<uint64_t> begin_similar_grouping(SimilarityJobs& jobs, const std::string& window) {
  auto guard = jobs.jobs.lock();
  if (!guard) return fail(guard.error());
  // Check and insert happen under one lock, so of two calls for the same window only one can
  // succeed.
  if ((*guard)->contains(window)) return fail(std::string(texts::kJobAlreadyRunning));
  // fetch_add answers the old value; with the counter at 4 the new job gets id 5.
  const uint64_t id = jobs.next_id.fetch_add(1) + 1;
  (*guard)->insert_or_assign(window, SimilarityJob{new_cancel_flag(), id, false});
  return id;
}

// A job that has ended or has another id is no error. The entry stays in the table after the flag
// is set, so the window remains taken until the job is released or dropped.
Status cancel_similar_grouping(SimilarityJobs& jobs, const std::string& window, uint64_t id) {
  auto guard = jobs.jobs.lock();
  if (!guard) return fail(guard.error());
  auto it = (*guard)->find(window);
  if (it != (*guard)->end() && it->second.id == id && it->second.cancel) it->second.cancel->store(true);
  return ok();
}

Result<ClaimedJob> claim_similar_job(SimilarityJobs& jobs, const std::string& window, uint64_t id) {
  auto guard = jobs.jobs.lock();
  if (!guard) return fail(guard.error());
  auto it = (*guard)->find(window);
  // The started mark makes a claim good for one time: a second claim with the same id fails just
  // like an unknown id.
  if (it == (*guard)->end() || it->second.id != id || it->second.started)
    return fail(std::string(texts::kInvalidJobId));
  it->second.started = true;
  if (!it->second.cancel) it->second.cancel = new_cancel_flag();
  // The worker gets the same flag the table holds, so a cancel sent between begin and claim is
  // already visible to it.
  return ClaimedJob{it->second.cancel, SimilarityJobGuard(jobs, window, id)};
}

// A started job is left alone, because its guard is what removes it.
void drop_unstarted_job(SimilarityJobs& jobs, const std::string& window, uint64_t id) {
  auto guard = jobs.jobs.lock();
  if (!guard) return;
  auto it = (*guard)->find(window);
  if (it != (*guard)->end() && it->second.id == id && !it->second.started) (*guard)->erase(it);
}

Json groups_to_json(const Groups& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json group = Json::array();
    for (const auto& p : g) group.push_back(p);
    out.push_back(std::move(group));
  }
  return out;
}

std::string group_state_to_text(const GroupState& state) {
  Json root = Json::object();
  root["fingerprint"] = state.fingerprint;
  root["groups"] = groups_to_json(state.groups);
  return to_compact(root);
}

// Takes two shapes, an object with both keys or an array of exactly two elements read by position:
// ["abc", [["a.jpg", "b.jpg"]]] gives the fingerprint abc and one group of two. The writer above
// produces the object form.
Result<GroupState> group_state_from_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(parsed.error());
  const StrictJson* fingerprint = nullptr;
  const StrictJson* groups = nullptr;
  // Declared outside the branch because the two pointers are obtained through it and are used
  // after the branch ends.
  std::optional<StoredFields> fields;
  if (parsed->kind == StrictJson::Kind::Object) {
    fields.emplace(*parsed, std::initializer_list<std::string_view>{"fingerprint", "groups"});
    TRY_STATUS(fields->check());
    fingerprint = &(*fields)["fingerprint"];
    groups = &(*fields)["groups"];
  } else if (parsed->kind == StrictJson::Kind::Array) {
    if (parsed->items.size() != 2)
      return fail("invalid length " + std::to_string(parsed->items.size()) + ", expected 2 elements" +
                  position_suffix(parsed->end));
    fingerprint = &parsed->items[0];
    groups = &parsed->items[1];
  } else {
    return fail("invalid type: expected struct GroupState" + position_suffix(parsed->end));
  }
  GroupState state;
  auto f = fingerprint_of(*fingerprint);
  if (!f) return fail(f.error());
  state.fingerprint = std::move(*f);
  auto g = groups_from_json(*groups);
  if (!g) return fail(g.error());
  state.groups = std::move(*g);
  return state;
}

Result<Groups> load_similar_groups(const fs::path& folder, bool include_subfolders, const std::string& fingerprint) {
  const fs::path file = sidecar_data_path(folder, saved_file_name(include_subfolders));
  // Only "not there" (a dangling link included) reads as no saved groups;
  // anything else that stops the read is answered.
  std::error_code ec;
  if (fs::status(file, ec).type() == fs::file_type::not_found) return Groups{};
  auto text = read_file(file);
  if (!text) return fail(text.error());
  auto state = group_state_from_text(*text);
  if (!state) return fail(state.error());
  // Groups saved under another fingerprint are answered as none, not as an error; the file stays
  // until the next save.
  if (state->fingerprint != fingerprint) return Groups{};
  return std::move(state->groups);
}

Status save_similar_groups(const fs::path& folder, bool include_subfolders, const std::string& fingerprint,
                           const Groups& groups) {
  const std::string_view name = saved_file_name(include_subfolders);
  // Having no groups is stored as having no file. Both data folders are cleared, since a file left
  // in the legacy one could be found by the next load, and no data folder is created just to hold
  // nothing.
  if (groups.empty()) {
    TRY_STATUS(remove_if_present(folder / kDataFolderName / name));
    return remove_if_present(folder / kLegacyDataFolderName / name);
  }
  auto dir = ensure_sidecar_dir(folder);
  if (!dir) return fail(dir.error());
  // The new file arrives by rename, so a reader sees the old or the new one.
  // No flush: this runs on the main thread, and groups lost to a crash are
  // only a grouping run away.
  AtomicWriteOptions options;
  options.flush = false;
  options.temp_extension = "json.tmp";
  return write_file_atomic(*dir / name, group_state_to_text({fingerprint, groups}), options);
}

}  // namespace tarvilo::similarity
