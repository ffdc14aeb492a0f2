#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

namespace fs = std::filesystem;

// Path bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// A path argument from the front-end: a photo or folder, named by an
// absolute path. A NUL byte would silently cut the path at the system call,
// and a relative path would be taken against the working folder: both are
// refused.
Result<fs::path> path_from_arg(std::string_view text);

// Lower-case ASCII extension without the dot ("" when none).
std::string lowercase_extension(const fs::path& p);

}  // namespace tarvilo
