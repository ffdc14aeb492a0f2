// The per-window similarity jobs (one at a time per window, cancellable from
// the window that started it) and the groups saved beside the photos.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/states.h"
#include "core/json.h"
#include "core/result.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

// Held by a running job; releasing it removes the window's entry when it
// still belongs to this job.
class SimilarityJobGuard {
 public:
  SimilarityJobGuard(SimilarityJobs& jobs, std::string window, uint64_t id)
      : jobs_(&jobs), window_(std::move(window)), id_(id) {}
  SimilarityJobGuard(SimilarityJobGuard&& other) noexcept
      : jobs_(std::exchange(other.jobs_, nullptr)), window_(std::move(other.window_)), id_(other.id_) {}
  SimilarityJobGuard& operator=(SimilarityJobGuard&&) = delete;
  SimilarityJobGuard(const SimilarityJobGuard&) = delete;
  ~SimilarityJobGuard() { release(); }
  void release() noexcept;

 private:
  SimilarityJobs* jobs_;
  std::string window_;
  uint64_t id_;
};

struct ClaimedJob {
  CancelFlag cancel;
  SimilarityJobGuard guard;
};

// The new job's id; "類似グループ化はすでに実行中です" when the window has one.
Result<uint64_t> begin_similar_grouping(SimilarityJobs& jobs, const std::string& window);
// Sets the cancel flag of the window's job with this id; anything else is no error.
Status cancel_similar_grouping(SimilarityJobs& jobs, const std::string& window, uint64_t id);
// Marks the window's unstarted job with this id started; otherwise
// "類似グループ化の実行IDが無効です".
Result<ClaimedJob> claim_similar_job(SimilarityJobs& jobs, const std::string& window, uint64_t id);
// After a grouping call with this id was refused before it could claim its
// job (the update guard): the front-end forgets the id it was given, so the
// unstarted job left behind would keep the window from ever grouping again.
// Removes the window's job only when it has this id and is not started: a
// stray call with another id leaves the window's current job alone.
void drop_unstarted_job(SimilarityJobs& jobs, const std::string& window, uint64_t id);

// ---- saved groups ----
inline constexpr std::string_view kSavedGroupsFile = "similar-groups.json";
inline constexpr std::string_view kSavedGroupsRecursiveFile = "similar-groups-recursive.json";

struct GroupState {
  std::string fingerprint;
  Groups groups;
};

std::string group_state_to_text(const GroupState& state);
// An object {fingerprint, groups} (other keys ignored) or the pair
// [fingerprint, groups]; errors are the reader's text with its position.
Result<GroupState> group_state_from_text(std::string_view text);

// The stored groups while the fingerprint matches, else none (empty).
Result<Groups> load_similar_groups(const std::filesystem::path& folder, bool include_subfolders,
                                   const std::string& fingerprint);
// Empty groups delete the saved file (current, then legacy data folder).
Status save_similar_groups(const std::filesystem::path& folder, bool include_subfolders, const std::string& fingerprint,
                           const Groups& groups);

Json groups_to_json(const Groups& groups);

}  // namespace tarvilo::similarity
