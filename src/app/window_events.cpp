#include "app/window_events.h"

#include "commands/states.h"
#include "browse/scan_jobs.h"

namespace tarvilo {

namespace {

// A similarity registry whose lock a failed task left broken is skipped: the
// handler must not stop the program, and the flags it would raise belong to
// tasks that already failed.
void cancel_similarity(ManagedStates& states, const std::string& label) {
  if (!states.has<SimilarityJobs>()) return;
  CancelFlag flag;
  {
    auto jobs = states.get<SimilarityJobs>().jobs.lock();
    if (!jobs) return;
    auto it = (*jobs)->find(label);
    if (it == (*jobs)->end()) return;
    flag = std::move(it->second.cancel);
    (*jobs)->erase(it);
  }
  if (flag) flag->store(true);
}

}  // namespace

void on_window_event(UpdateState& updates, ManagedStates& states, Shell& shell, const std::string& label,
                     WindowChange change) noexcept {
  if (change != WindowChange::Destroyed) return;
  try {
    // Each lock is released before the next is taken: never two at once.
    remove_window_update_jobs(updates, label);
    if (label == "main") {
      reset_preparation(updates);
      shell.emit("update-unlock", Json(nullptr));
    }
    // The scan registry belongs to folder browsing, which owns its removal.
    if (states.has<ScanJobs>()) cancel_window_scan(states.get<ScanJobs>(), label);
    cancel_similarity(states, label);
  } catch (...) {
    // Nothing to report to: the window is already gone.
  }
}

void on_window_event(Dispatcher& d, Shell& shell, const std::string& label, WindowChange change) noexcept {
  on_window_event(*update_state(), d.states, shell, label, change);
}

}  // namespace tarvilo
