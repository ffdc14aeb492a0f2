// Listing order and fingerprint: the three sort keys, the fingerprint that
// tells the front-end whether a folder changed, and the listing record both
// folder commands answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browse/scanner.h"
#include "core/json.h"

namespace tarvilo::browse {

enum class SortKey { FileName, ModifiedAt, TakenAt };
enum class SortDirection { Asc, Desc };

std::optional<SortKey> sort_key_from_text(std::string_view text);
std::optional<SortDirection> sort_direction_from_text(std::string_view text);

struct DirectoryListing {
  std::string dir;                    // the path exactly as received
  std::optional<std::string> parent;  // none at the root or for one relative component
  std::vector<std::string> subdirs;   // ascending byte order
  std::vector<std::string> images;    // display order
  std::string fingerprint;            // 16 lower-case hex digits
};

Json listing_to_json(const DirectoryListing& listing);

// The path without its last component; none when that leaves nothing.
std::optional<std::string> parent_text(std::string_view dir);

// True when a comes before b. Missing values go last in both directions;
// ties fall back to the name, then the path, always ascending.
bool compare_images(SortKey key, SortDirection dir, const ImageEntry& a, const ImageEntry& b);

// Sorts in place on the data-parallel pool.
void sort_images(std::vector<ImageEntry>& images, SortKey key, SortDirection dir);
void sort_texts(std::vector<std::string>& texts);
void sort_stamps(std::vector<StampedPath>& stamps);

// SipHash-1-3 (zero key) over the sorted stamps and subfolders. Depends only
// on the scan, never on the sort key or capture times.
std::string listing_fingerprint(const std::vector<StampedPath>& sorted_stamps,
                                const std::vector<std::string>& sorted_subdirs);

using StampMap = std::unordered_map<std::string_view, const std::optional<FileStamp>*>;
// Path -> stamp; views into `stamps`, which must outlive the map. A path met
// twice keeps the later pair.
StampMap stamp_map(const std::vector<StampedPath>& stamps);

}  // namespace tarvilo::browse
