// HTTPS fetching for the updater (libcurl). Only https is spoken, redirects
// included; certificates are checked against the system's store, or a
// given CA file (tests use a CA of their own).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarvilo::updater {

struct HttpOptions {
  std::chrono::milliseconds timeout{15'000};  // whole transfer; 0 none
  std::string ca_file;                        // "" for the system's store
  uint64_t max_bytes = 0;                     // 0 for no limit
};

Result<std::string> https_get(const std::string& url, const HttpOptions& opts);

// Streams the body into `file` (created, truncated); calls started once with
// the announced length (if any), then progress for every chunk.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
};
Status https_download(const std::string& url, const std::filesystem::path& file, const HttpOptions& opts,
                      const DownloadEvents& events);

}  // namespace tarvilo::updater
