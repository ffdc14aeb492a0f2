// Names of cache products: SipHash-1-3 (zero keys) over texts each followed
// by a 0xFF byte, file sizes and modification times, so a changed source
// yields a new name and the old product simply ages out.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/siphash.h"

namespace tarvilo {

// Size and modification time of a file, links followed.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// The OS error text when the file's status cannot be read.
Result<FileStamp> file_stamp(const std::filesystem::path& p);

class CacheKey {
 public:
  void text(std::string_view bytes) {
    h_.write(bytes);
    h_.write_u8(0xFF);
  }
  void size(uint64_t v) { h_.write_u64(v); }
  void mtime(const FileStamp& s) {
    h_.write_i64(s.mtime_sec);
    h_.write_u32(s.mtime_nsec);
  }
  void stamp(const FileStamp& s) {
    size(s.size);
    mtime(s);
  }
  uint64_t value() const { return h_.finish(); }
  std::string hex() const { return hex16(value()); }

 private:
  SipHasher13 h_;
};

// cache_root(), created with its missing parents; the OS error text otherwise.
Result<std::filesystem::path> ensure_cache_root();

}  // namespace tarvilo
