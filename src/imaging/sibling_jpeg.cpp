#include "imaging/sibling_jpeg.h"

#include <set>
#include <system_error>

#include "core/utf8.h"
#include "imaging/raw_paths.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Calls f(entry path) for each readable entry of dir; an unlistable folder
// lists nothing.
template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    f(dir / it->path().filename());
    it.increment(ec);
  }
}

// "jpg" or "jpeg", lower-cased, when the entry's extension names a JPEG in
// any case. Where a RAW file has both, the first ".jpg" listed wins, else
// the last ".jpeg".
std::optional<std::string> jpeg_extension(const fs::path& p) {
  auto e = path_extension(p);
  if (!e) return std::nullopt;
  std::string lower = ascii_lower(*e);
  if (lower != "jpg" && lower != "jpeg") return std::nullopt;
  return lower;
}

}  // namespace

SiblingJpegs map_raw_to_sibling_jpeg(const std::vector<fs::path>& paths) {
  std::set<fs::path> listed;
  // (folder, lower-cased stem) -> chosen JPEG.
  std::map<std::pair<fs::path, std::string>, fs::path> chosen;
  for (const auto& input : paths) {
    auto ext = path_extension(input);
    if (!ext || !is_raw_extension(ascii_lower(*ext)) || !input.has_parent_path()) continue;
    const fs::path folder = component_key(input.parent_path());
    if (!listed.insert(folder).second) continue;
    for_each_entry(input.parent_path(), [&](const fs::path& entry) {
      if (!jpeg_extension(entry) || !is_regular_following_links(entry)) return;
      auto stem = path_stem(entry);
      if (!stem || !utf8::is_valid(*stem)) return;
      auto key = std::make_pair(folder, ascii_lower(*stem));
      auto it = chosen.find(key);
      if (it == chosen.end()) {
        chosen.emplace(std::move(key), entry);
      } else if (jpeg_extension(it->second) != "jpg") {
        it->second = entry;
      }
    });
  }
  SiblingJpegs out;
  for (const auto& input : paths) {
    if (!input.has_parent_path()) continue;
    auto stem = path_stem(input);
    if (!stem || !utf8::is_valid(*stem)) continue;
    auto it = chosen.find({component_key(input.parent_path()), ascii_lower(*stem)});
    if (it != chosen.end()) out[component_key(input)] = it->second;
  }
  return out;
}

std::optional<fs::path> sibling_jpeg_for(const AnalysisContext& context, const fs::path& path) {
  auto it = context.sibling_jpegs.find(component_key(path));
  if (it == context.sibling_jpegs.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> find_sibling_jpeg(const fs::path& raw_path) {
  if (!raw_path.has_parent_path()) return std::nullopt;
  auto stem = path_stem(raw_path);
  if (!stem || !utf8::is_valid(*stem)) return std::nullopt;
  std::optional<fs::path> last_jpeg;
  const fs::path folder = raw_path.parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = folder / it->path().filename();
    auto s = path_stem(entry);
    auto e = jpeg_extension(entry);
    // Names first: a folder of hundreds of photos needs no status read for
    // the entries that cannot match.
    if (!s || !e || !ascii_iequals(*s, *stem) || !utf8::is_valid(*s)) continue;
    if (!is_regular_following_links(entry)) continue;
    if (*e == "jpg") return entry;
    last_jpeg = entry;
  }
  return last_jpeg;
}

}  // namespace tarvilo
