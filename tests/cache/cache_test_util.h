// Scratch folders and file helpers for the cache tests.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvilo::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed at the end.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvilo-cache-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; path takes its
    // own copy of the result.
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an error code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const fs::path& p) const { return path / p; }
};

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so later code finds the bytes
  // written.
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // Leaves the access time alone and changes a link itself, not its target.
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace tarvilo::testing
