// A chain of nested folders of one long name each, built and removed
// through folder handles, so it can grow past what the system resolves by
// path (PATH_MAX). Folders the program cannot read, whoever runs the test:
// permissions do not stop root, a path that is too long does.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvilo::testing {

class DeepChain {
 public:
  DeepChain(const std::filesystem::path& base, int levels) : name_(200, 'd') {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      if (::mkdirat(fd, name_.c_str(), 0700) != 0) break;
      fds_.push_back(fd);
      fd = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
    }
    if (fd >= 0) ::close(fd);
  }
  // Removes the chain bottom-up; remove_all cannot, since it goes by path.
  ~DeepChain() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      ::unlinkat(*it, name_.c_str(), AT_REMOVEDIR);
      ::close(*it);
    }
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;
  size_t levels() const { return fds_.size(); }
  const std::string& name() const { return name_; }

  // The path of level `n` (1 is the first folder inside the base).
  std::string path(const std::filesystem::path& base, size_t n) const {
    std::string p = base.string();
    for (size_t i = 0; i < n; ++i) p += "/" + name_;
    return p;
  }

 private:
  std::string name_;
  std::vector<int> fds_;
};

}  // namespace tarvilo::testing
