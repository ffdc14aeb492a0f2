// The per-window scan registry: a window's newer browse cancels its older
// one, and a destroyed window cancels its own.
#pragma once
#include <string>

#include "commands/states.h"
#include "core/result.h"

namespace tarvilo::browse {

// The token of one registered scan. Releasing it removes the window's entry
// only when the entry is still this scan's flag (compared by identity), so a
// newer scan of the same window keeps its entry.
class ScanJobGuard {
 public:
  ScanJobGuard(ScanJobs& jobs, std::string label, CancelFlag flag)
      : jobs_(&jobs), label_(std::move(label)), flag_(std::move(flag)) {}
  ScanJobGuard(ScanJobGuard&& o) noexcept : jobs_(o.jobs_), label_(std::move(o.label_)), flag_(std::move(o.flag_)) {
    o.jobs_ = nullptr;
  }
  ScanJobGuard& operator=(ScanJobGuard&&) = delete;
  ScanJobGuard(const ScanJobGuard&) = delete;
  ScanJobGuard& operator=(const ScanJobGuard&) = delete;
  ~ScanJobGuard() { release(); }
  void release() noexcept;

 private:
  ScanJobs* jobs_;
  std::string label_;
  CancelFlag flag_;
};

struct ScanRegistration {
  CancelFlag flag;
  ScanJobGuard guard;
};

// Enters a new flag for the window, raising and replacing an older one.
// Fails only on a lock left poisoned by a failed task.
Result<ScanRegistration> register_scan_job(ScanJobs& jobs, const std::string& label);

// For a destroyed window: removes its entry and raises its flag. Works on a
// broken lock too, since a scan nobody waits for must still stop.
void cancel_window_scan(ScanJobs& jobs, const std::string& label);

}  // namespace tarvilo::browse

// The window-event handler names this from the application's namespace.
namespace tarvilo {
using browse::cancel_window_scan;
}  // namespace tarvilo
