// Whole-file helpers for tests that lay out folders by hand. Each throws when
// the file system refuses, so a test stops at the step that could not be set
// up rather than checking a layout it does not have.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvilo::testing {

// Writes bytes to p, making its folders first.
inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// The whole file; "" when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of the entries of a folder; none when it is not a folder.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir))) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the modification time only, on the link itself when p is one.
inline void set_mtime(const std::filesystem::path& p, int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed: " + p.string());
}

inline struct timespec mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace tarvilo::testing
