// Whole reads and writes on a file descriptor: the loops over short counts
// and EINTR that every writer and reader of files needs.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

// An owned descriptor, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte; the error is the os error text.
Status write_all(int fd, std::string_view bytes);

// Reads until size bytes are in or the file ends; answers how many arrived.
// With an offset it reads there (pread) and leaves the file position alone.
Result<size_t> read_full(int fd, void* buf, size_t size, off_t offset = -1);

}  // namespace tarvilo
