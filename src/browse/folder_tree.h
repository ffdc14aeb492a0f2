// The folder tree: the visible folders directly inside one folder, each
// with whether it holds visible folders itself (so the tree can show an
// expander without reading deeper).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tarvilo::browse {

struct SubfolderItem {
  std::string path;  // the requested path joined with the name
  std::string name;
  bool has_children = false;
};

Json subfolders_to_json(const std::vector<SubfolderItem>& items);

// Sorted by name bytes. Fails with "not a directory: <path>" or, when the
// folder cannot be listed, the system's error text alone.
Result<std::vector<SubfolderItem>> list_subdirectories_task(std::string_view path);

}  // namespace tarvilo::browse
