/*
 * Lists the visible folders directly inside one folder and looks one level further into each to
 * tell whether it can be expanded. list_subdirectories_task filters the entries with
 * is_visible_folder, and has_visible_subfolder applies the same test a level down, so the expander
 * and the list it opens follow one rule. The items are then sorted by name, and subfolders_to_json
 * turns them into JSON records.
 */
#include "browse/folder_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "browse/scanner.h"
#include "browse/texts.h"
#include "core/utf8.h"
#include "core/os_error.h"

namespace tarvilo::browse {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Adds a separator only where one is missing: "/" and "a" give "/a", "/p" and "a" give "/p/a". An
// empty folder gives the bare name.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The same rule as the scan: hidden folders, data folders and backups never
// show; a link counts when its target is a folder.
bool is_visible_folder(const dirent* d, const std::string& path) {
  const std::string_view name(d->d_name);
  if (name == "." || name == ".." || !utf8::is_valid(name) || !is_listed_folder_name(name)) return false;
  unsigned char type = d->d_type;
  // Some file systems leave the type out of the entry. lstat does not follow links, so a link is
  // still seen as one and goes on to the target test below.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    type = DT_LNK;
  }
  if (type == DT_DIR) return true;
  if (type != DT_LNK) return false;
  struct stat target;
  // stat follows the link, so a broken link or a link to a file ends up as not visible.
  return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

// Stops at the first visible folder; an unreadable folder has none.
bool has_visible_subfolder(const std::string& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* d = ::readdir(dir.get())) {
    if (is_visible_folder(d, join(folder, d->d_name))) return true;
  }
  return false;
}

}  // namespace

Json subfolders_to_json(const std::vector<SubfolderItem>& items) {
  Json out = Json::array();
  for (const SubfolderItem& item : items) {
    Json j = Json::object();
    j["path"] = item.path;
    j["name"] = item.name;
    j["hasChildren"] = item.has_children;
    out.push_back(std::move(j));
  }
  return out;
}

Result<std::vector<SubfolderItem>> list_subdirectories_task(std::string_view path) {
  if (!is_directory_following_links(path)) return fail(std::string(texts::kNotADirectory) + std::string(path));
  DirHandle dir(::opendir(std::string(path).c_str()));
  if (!dir) return fail(os_error_text(errno));
  std::vector<SubfolderItem> items;
  while (const dirent* d = ::readdir(dir.get())) {
    std::string child = join(path, d->d_name);
    if (!is_visible_folder(d, child)) continue;
    SubfolderItem item;
    item.name = d->d_name;
    // Opens its own stream on the child, so the outer entry d stays valid. It has to run before
    // child is moved into the item.
    item.has_children = has_visible_subfolder(child);
    item.path = std::move(child);
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const SubfolderItem& a, const SubfolderItem& b) { return a.name < b.name; });
  return items;
}

}  // namespace tarvilo::browse
