// Managed states shared by several subsystems. Each is registered once by the
// set-up hook and injected into the commands that name it.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/poisonable_mutex.h"

namespace tarvilo {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Cache limits; 0 means no limit.
struct CacheLimits {
  uint64_t max_size_mb = 2048;
  uint64_t max_age_days = 30;
};
struct CacheConfig {
  Poisonable<CacheLimits> limits;
};

// Window label -> cancel flag of that window's running scan.
struct ScanJobs {
  Poisonable<std::map<std::string, CancelFlag>> jobs;
};

struct SimilarityJob {
  CancelFlag cancel;
  uint64_t id = 0;
  bool started = false;  // claimed by its grouping run
};
struct SimilarityJobs {
  Poisonable<std::map<std::string, SimilarityJob>> jobs;
  std::atomic<uint64_t> next_id{0};
};

struct AiModelDownload {
  Poisonable<std::optional<CancelFlag>> cancel;
};

}  // namespace tarvilo
