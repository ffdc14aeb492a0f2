// Thumbnails: a PNG of at most 640 x 640 per photo, made once from the
// photo's decodable source and kept in the cache folder with a small JSON
// description beside it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/states.h"
#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

class CommandTable;

inline constexpr uint32_t kThumbnailSize = 640;

// The command's answer and the description file's content. width and height
// are the source's full size in display orientation, not the PNG's.
struct Thumbnail {
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
};
// {"path":…,"width":…,"height":…}, compact, in this key order.
Json thumbnail_to_json(const Thumbnail& t);
std::string thumbnail_text(const Thumbnail& t);
// Strict reading of a description: the three keys once each with the right
// types (others ignored), nothing but blanks after the object.
std::optional<Thumbnail> parse_thumbnail(std::string_view text);

// "thumb-<key>.png" in the cache folder: the key covers the photo as asked
// for and its source, each with size and modification time.
Result<std::filesystem::path> thumbnail_path(std::string_view image_path, const std::filesystem::path& source);

// The blocking body of get_thumbnail: source, key, lock, reuse or produce,
// then a throttled prune.
Result<Thumbnail> get_thumbnail_task(std::string_view image_path, const CacheLimits& limits, bool regenerate);
// Under the thumbnail path's production lock: the cached description when
// valid, else a new thumbnail pair.
Result<Thumbnail> load_or_create_thumbnail(const std::filesystem::path& thumb, bool regenerate,
                                           const std::filesystem::path& source);

}  // namespace tarvilo
