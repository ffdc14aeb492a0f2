/*
 * Keeps file-changing work and an update from overlapping, using one set of flags behind one lock.
 * Work enters either as a counted operation, whose guard takes the count back when released, or as
 * a job id filed under its window. Preparation starts only when both are at zero and then turns
 * new jobs away; sealing also stops the operations still let in during preparation. Cancelling or
 * resetting clears both flags, which reopens entry.
 */
#include "commands/update_guard.h"

#include <algorithm>

#include "commands/command_table.h"
#include "core/errors.h"

namespace tarvilo {

namespace {
constexpr std::string_view kMainOnly = "更新操作はメインウィンドウ専用です";
constexpr std::string_view kWindowsChanged = "ウィンドウ構成が変わったため更新を中止しました";
constexpr std::string_view kNotFlushed = "保存処理の完了を確認できません";
}  // namespace

const std::shared_ptr<UpdateState>& update_state() {
  // Leaked on purpose: guards released by tasks still running at exit must
  // find the state alive.
  static auto* state = new std::shared_ptr<UpdateState>(std::make_shared<UpdateState>());
  return *state;
}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    // Ends the operation held so far before taking over the other's; overwriting state_ alone
    // would leave in_flight one too high, and preparation would stay refused.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void OperationGuard::release() noexcept {
  if (!state_) return;
  // The local reference is declared before the lock guard and so destroyed after it: the mutex
  // outlives its unlocking even when this was the last reference.
  auto state = std::move(state_);
  state_.reset();
  auto guard = state->flags.lock();
  // The count is unsigned, so taking 1 from 0 would wrap to a huge value and look busy.
  if (guard && (*guard)->in_flight > 0) (*guard)->in_flight -= 1;
}

Result<OperationGuard> begin_file_operation(const std::shared_ptr<UpdateState>& state, bool allow_while_preparing) {
  auto guard = state->flags.lock();
  if (!guard) return fail(guard.error());
  UpdateFlags& f = **guard;
  if (f.sealed || (f.preparing && !allow_while_preparing)) return fail(std::string(texts::kUpdatePreparing));
  f.in_flight += 1;
  // The lock is still held here. Guards emptied by the move return from release() before locking,
  // so their destructors do not take it again.
  return OperationGuard(state);
}

Result<OperationGuard> begin_file_operation(bool allow_while_preparing) {
  return begin_file_operation(update_state(), allow_while_preparing);
}

void reset_preparation(UpdateState& state) {
  auto guard = state.flags.lock();
  if (!guard) return;
  (*guard)->preparing = false;
  (*guard)->sealed = false;
}

void reset_preparation() { reset_preparation(*update_state()); }

bool remove_window_update_jobs(UpdateState& state, const std::string& label) {
  auto guard = state.flags.lock();
  if (!guard) return false;
  (*guard)->update_jobs.erase(label);
  return true;
}

Result<Json> begin_update_job(UpdateState& state, const std::string& window) {
  auto guard = state.flags.lock();
  if (!guard) return fail(guard.error());
  UpdateFlags& f = **guard;
  if (f.preparing) return fail(std::string(texts::kUpdatePreparing));
  uint64_t id = ++f.last_job_id;
  f.update_jobs[window].insert(id);
  return Json(id);
}

Result<Json> end_update_job(UpdateState& state, const std::string& window, uint64_t id) {
  auto guard = state.flags.lock();
  if (guard) {
    auto it = (*guard)->update_jobs.find(window);
    // An unknown window or id changes nothing, so ending a job twice is harmless.
    if (it != (*guard)->update_jobs.end()) it->second.erase(id);
  }
  return Json(nullptr);
}

Result<Json> try_begin_preparation(UpdateState& state, Shell& shell, const std::string& window) {
  if (window != "main") return fail(std::string(kMainOnly));
  {
    auto guard = state.flags.lock();
    if (!guard) return fail(guard.error());
    UpdateFlags& f = **guard;
    // Emptied sets stay in the map, so the sets are tested, not the map: {"main": {}} is idle,
    // {"main": {3}} is busy.
    bool jobs = std::any_of(f.update_jobs.begin(), f.update_jobs.end(), [](auto& e) { return !e.second.empty(); });
    if (f.preparing || f.in_flight != 0 || jobs) return fail(std::string(texts::kUpdateBusy));
    // Set under the same lock as the test, so two callers cannot both pass it.
    f.preparing = true;
  }
  // Listed after the lock is released: the lock is never held while the
  // shell is asked anything.
  Json labels = Json::array();
  for (auto& label : shell.window_labels()) labels.push_back(label);
  return labels;
}

Result<Json> seal_preparation(UpdateState& state, Shell& shell, const std::string& window,
                              std::vector<std::string> windows) {
  if (window != "main") return fail(std::string(kMainOnly));
  auto open = shell.window_labels();
  // Sorting both lists makes order irrelevant, but a missing, extra or repeated label still
  // differs.
  std::sort(open.begin(), open.end());
  std::sort(windows.begin(), windows.end());
  if (open != windows) return fail(std::string(kWindowsChanged));
  auto guard = state.flags.lock();
  if (!guard) return fail(guard.error());
  UpdateFlags& f = **guard;
  // Operations allowed during preparation may still be running. Jobs need no test: none existed
  // when preparing was set, and none can begin since. A refusal leaves preparing set.
  if (!f.preparing || f.in_flight != 0) return fail(std::string(kNotFlushed));
  f.sealed = true;
  return Json(nullptr);
}

Result<Json> cancel_preparation(UpdateState& state, Shell& shell, const std::string& window) {
  if (window != "main") return fail(std::string(kMainOnly));
  reset_preparation(state);
  // Sent after the flags are cleared, so a window reacting at once is not refused for the old
  // preparation.
  shell.emit("update-unlock", Json(nullptr));
  return Json(nullptr);
}

void register_update_commands(CommandTable& table) {
  table.set("begin_update_job", [](CommandContext& c) { return begin_update_job(*update_state(), c.window); });
  table.set("end_update_job", [](CommandContext& c) -> Result<Json> {
    auto id = c.args.u64("id");
    if (!id) return fail(id.error());
    return end_update_job(*update_state(), c.window, *id);
  });
  table.set("try_begin_preparation",
            [](CommandContext& c) { return try_begin_preparation(*update_state(), *c.shell, c.window); });
  table.set("seal_preparation", [](CommandContext& c) -> Result<Json> {
    auto windows = c.args.strings("windows");
    if (!windows) return fail(windows.error());
    return seal_preparation(*update_state(), *c.shell, c.window, std::move(*windows));
  });
  table.set("cancel_preparation",
            [](CommandContext& c) { return cancel_preparation(*update_state(), *c.shell, c.window); });
}

}  // namespace tarvilo
