// Shared pieces of the crash test's driver (crash_test.sh): the trial's
// folders, markers written around the operation, and the findings line.
#pragma once
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Markers around the operation, written with raw system calls so that the
// kill shim (which counts the library's calls) never sees them.
inline void mark(const fs::path& dir, const char* name) {
  const std::string p = (dir / name).string();
  long fd = ::syscall(SYS_openat, AT_FDCWD, p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::syscall(SYS_close, fd);
}

// The kill shim counts and kills only while the operation runs.
struct Armed {
  Armed() { ::setenv("TARVILO_SHIM_ARMED", "1", 1); }
  ~Armed() { ::unsetenv("TARVILO_SHIM_ARMED"); }
};

// Counted findings of a check, printed as one JSON line; `fatal` names the
// counts that must be zero now, `final_only` those that must be zero once
// the operation has been run again.
struct Findings {
  std::map<std::string, long> counts;
  std::vector<std::string> problems;
  void add(const std::string& key, long n = 1) { counts[key] += n; }
  void problem(const std::string& key, const std::string& text) {
    add(key);
    if (problems.size() < 20) problems.push_back(key + ": " + text);
  }
  int report(const std::set<std::string>& fatal) const {
    std::string line = "{";
    bool bad = false;
    for (const auto& [k, v] : counts) {
      if (line.size() > 1) line += ",";
      line += "\"" + k + "\":" + std::to_string(v);
      if (v != 0 && fatal.contains(k)) bad = true;
    }
    line += "}";
    std::printf("%s\n", line.c_str());
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return bad ? 1 : 0;
  }
};

// Copies the pristine layout into the trial's work folder (and, for a
// source on another volume, there), replacing what the last trial left.
inline void reset_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace crash
