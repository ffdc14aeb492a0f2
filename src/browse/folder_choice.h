// Which folder or file the user means: the system folder picker, the folder
// among dropped items, and whether a path names anything.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/shell_api.h"

namespace tarvilo::browse {

// The chosen folder as text (invalid UTF-8 replaced); none when cancelled.
// Blocks the calling thread while the shell shows the picker.
std::optional<std::string> pick_directory(Shell& shell);

// The first path that is a folder (links followed), exactly as sent.
std::optional<std::string> find_dropped_directory(const std::vector<std::string>& paths);

// True when the path's status can be read, links followed, whatever it is.
bool check_file_exists(std::string_view path);

}  // namespace tarvilo::browse
