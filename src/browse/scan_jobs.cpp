/*
 * Keeps at most one cancel flag per window label in a map shared under a lock. Registering a scan
 * raises the flag of the one before and puts its own in place. The entry goes away when the scan's
 * guard is released or the window's scan is cancelled.
 */
#include "browse/scan_jobs.h"

namespace tarvilo::browse {

void ScanJobGuard::release() noexcept {
  if (!jobs_) return;
  auto guard = jobs_->jobs.lock_ignoring_poison();
  auto it = guard->find(label_);
  if (it != guard->end() && it->second == flag_) guard->erase(it);
  // Makes a second release do nothing, such as the destructor's after an explicit call.
  jobs_ = nullptr;
}

Result<ScanRegistration> register_scan_job(ScanJobs& jobs, const std::string& label) {
  CancelFlag flag = new_cancel_flag();
  {
    auto guard = jobs.jobs.lock();
    if (!guard) return fail(std::move(guard).error());
    auto& map = **guard;
    auto [it, inserted] = map.try_emplace(label, flag);
    if (!inserted) {
      // The older scan of this window stops at its next check point.
      it->second->store(true);
      it->second = flag;
    }
  }
  return ScanRegistration{flag, ScanJobGuard(jobs, label, flag)};
}

void cancel_window_scan(ScanJobs& jobs, const std::string& label) {
  CancelFlag flag;
  {
    auto guard = jobs.jobs.lock_ignoring_poison();
    auto it = guard->find(label);
    if (it == guard->end()) return;
    flag = std::move(it->second);
    guard->erase(it);
  }
  // Raised after the lock is given up; the moved-out flag keeps the shared state alive without the
  // map entry.
  if (flag) flag->store(true);
}

}  // namespace tarvilo::browse
