// The folder scan shared by browse_directory and refresh_directory: the
// images to list (a RAW file and a JPEG of the same stem count once, as the
// RAW file), the direct subfolders, and a stamp for every image. It only reads.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/states.h"
#include "browse/file_stamp.h"
#include "core/result.h"

namespace tarvilo::browse {

struct ImageEntry {
  std::string path;  // walked folder joined with the name
  std::string name;
  // Sort values, filled by the capture-time stage before ordering.
  std::optional<int64_t> modified;
  std::optional<int64_t> taken_at;
};

struct StampedPath {
  std::string path;
  std::optional<FileStamp> stamp;
};

// No list is in a defined order; the listing step orders them.
struct ScanResult {
  std::vector<ImageEntry> images;
  std::vector<std::string> subdirs;
  std::vector<StampedPath> stamps;  // one per image
};

// Called after each folder of the walk has been read, with the number of
// entries collected so far (browse turns it into progress reports).
using WalkObserver = std::function<void(uint64_t entries)>;

Result<ScanResult> scan_directory(std::string_view root, bool include_subfolders, const CancelFlag& cancel,
                                  const WalkObserver& after_folder = {});

// Nothing while the flag is down; the cancellation text once it is raised.
Status check_cancelled(const CancelFlag& cancel);

// True when the root names a folder, following links.
bool is_directory_following_links(std::string_view path);

// Extension rules on a file name (UTF-8): the text after the last "." unless
// that "." is the first character.
std::string_view name_extension(std::string_view name);
std::string_view name_stem(std::string_view name);
bool is_supported_image_extension(std::string_view lowercase_ext);
// Stem lowered in ASCII; absent when not valid UTF-8.
std::optional<std::string> lowercase_stem(std::string_view name);
std::string ascii_lower(std::string_view s);

// Hidden folders, the data folders and backup folders are neither listed
// nor walked; the rule is byte-exact and case-sensitive.
bool is_listed_folder_name(std::string_view name);

std::vector<StampedPath> collect_file_stamps(const std::vector<ImageEntry>& images, const CancelFlag& cancel);

}  // namespace tarvilo::browse
