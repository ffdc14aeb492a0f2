#include "browse/folder_choice.h"

#include <sys/stat.h>

#include "browse/scanner.h"
#include "core/paths.h"

namespace tarvilo::browse {

std::optional<std::string> pick_directory(Shell& shell) {
  auto chosen = shell.pick_folder();
  if (!chosen) return std::nullopt;
  return lossy_utf8(*chosen);
}

std::optional<std::string> find_dropped_directory(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (path_from_arg(p) && is_directory_following_links(p)) return p;
  }
  return std::nullopt;
}

bool check_file_exists(std::string_view path) {
  // A NUL would cut the path at the system call and ask about another one;
  // a relative path would ask about the working folder's.
  if (!path_from_arg(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace tarvilo::browse
