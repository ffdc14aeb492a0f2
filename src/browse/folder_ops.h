// What the user does to the things the browser shows: reveal a photo or a
// folder in the file manager, rename a folder, move photos or a folder to the
// desktop Trash, copy or move photos into another folder with their records.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo::browse {

// The canonical path of an existing real folder named by an absolute path.
Result<std::filesystem::path> resolve_directory(std::string_view path);
// resolve_directory, refusing the root folder.
Result<std::filesystem::path> ensure_not_root(std::string_view path);

Status reveal_file(std::string_view path);
Status reveal_directory(std::string_view path);
Result<std::string> rename_directory(std::string_view path, std::string_view name);
Status trash_images(const std::vector<std::string>& paths);
Status trash_directory(std::string_view path);

enum class TransferMode { Copy, Move };
// The new path of every photo, in the order given.
Result<std::vector<std::string>> transfer_images(const std::vector<std::string>& paths,
                                                 std::string_view destination, TransferMode mode);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

}  // namespace tarvilo::browse
