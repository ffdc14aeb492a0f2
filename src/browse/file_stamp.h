// The state of a file on disk as the folder listing sees it: what the
// capture-time cache keys its entries on and the listing fingerprint hashes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvilo::browse {

struct FileTime {
  uint64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileStamp {
  uint64_t size = 0;
  std::optional<FileTime> modified;  // absent for a time before 1970
  bool operator==(const FileStamp&) const = default;
};

// Size and modification time of a file, following links; absent when its
// metadata cannot be read or its time cannot be represented.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

}  // namespace tarvilo::browse
