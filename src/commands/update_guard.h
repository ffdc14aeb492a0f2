// The native half of the update handshake: before the updater replaces the
// running program, every window flushes its edits and no command may be
// changing files. Guarded commands take an OperationGuard before they change
// anything and keep it until their work has ended; the front-end brackets its
// long jobs with update jobs and drives preparation and sealing.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

class CommandTable;

struct UpdateFlags {
  // Window label -> update jobs begun and not yet ended. An entry stays when
  // its set empties and goes only when the window is destroyed.
  std::map<std::string, std::set<uint64_t>> update_jobs;
  uint64_t in_flight = 0;    // guarded operations running
  uint64_t last_job_id = 0;  // ids are 1, 2, 3 ... process-wide, never reused
  bool preparing = false;
  bool sealed = false;       // only ever set while preparing
};

struct UpdateState {
  Poisonable<UpdateFlags> flags;
};

// The one process-wide state; created on first use, never destroyed.
const std::shared_ptr<UpdateState>& update_state();

// Token of one running guarded operation. Releasing it (destruction, or
// release()) ends the operation exactly once; a moved-from guard releases
// nothing. Holding a reference keeps the state alive for guards released late.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }
  // end_file_operation: never fails; on a broken lock changes nothing.
  void release() noexcept;

 private:
  // Only begin_file_operation makes guards: each one counts one operation.
  explicit OperationGuard(std::shared_ptr<UpdateState> state) : state_(std::move(state)) {}
  friend Result<OperationGuard> begin_file_operation(const std::shared_ptr<UpdateState>& state,
                                                     bool allow_while_preparing);
  std::shared_ptr<UpdateState> state_;
};

// The entry check of every guarded command. Refuses with
// "更新準備中のため操作できません" while sealed, or while preparing unless
// allow_while_preparing; with a broken lock, the poisoned-lock text.
Result<OperationGuard> begin_file_operation(bool allow_while_preparing);
Result<OperationGuard> begin_file_operation(const std::shared_ptr<UpdateState>& state, bool allow_while_preparing);

// Clears preparing and sealed; never fails (a broken lock changes nothing).
void reset_preparation(UpdateState& state);
void reset_preparation();

// Drops the update jobs of a destroyed window; false when the lock is broken.
bool remove_window_update_jobs(UpdateState& state, const std::string& label);

// The five commands, against an explicit state (tests use fresh ones).
Result<Json> begin_update_job(UpdateState& state, const std::string& window);
Result<Json> end_update_job(UpdateState& state, const std::string& window, uint64_t id);
Result<Json> try_begin_preparation(UpdateState& state, Shell& shell, const std::string& window);
Result<Json> seal_preparation(UpdateState& state, Shell& shell, const std::string& window,
                              std::vector<std::string> windows);
Result<Json> cancel_preparation(UpdateState& state, Shell& shell, const std::string& window);

// begin_update_job, end_update_job, try_begin_preparation, seal_preparation,
// cancel_preparation against the process-wide state.
void register_update_commands(CommandTable& table);

}  // namespace tarvilo
