/*
 * Puts scanned images, subfolders and stamps in order, fingerprints them and builds the JSON
 * answer. The fingerprint hashes its two lists in the order given, so sort_stamps and sort_texts
 * have to run first, or the same folder could give different digits. compare_images holds the
 * display order that sort_images applies. The sorts run in parallel inside the process arena, and
 * stamp_map gives access to the stamps by path.
 */
#include "browse/listing.h"

#include <oneapi/tbb/parallel_sort.h>

#include "core/parallel.h"
#include "core/siphash.h"

namespace tarvilo::browse {

namespace {

// Sign of a three-way comparison, as -1/0/1.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char>::compare orders bytes unsigned
  // compare may return any magnitude; cut down to its sign, the result can be negated for
  // descending order without overflow.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<int64_t> sort_value(SortKey key, const ImageEntry& e) {
  if (key == SortKey::ModifiedAt) return e.modified;
  // An image without a capture time is placed by its modification time, so both kinds of time mix
  // in one order. The value is missing only when both are.
  return e.taken_at ? e.taken_at : e.modified;
}

}  // namespace

std::optional<SortKey> sort_key_from_text(std::string_view text) {
  if (text == "fileName") return SortKey::FileName;
  if (text == "modifiedAt") return SortKey::ModifiedAt;
  if (text == "takenAt") return SortKey::TakenAt;
  return std::nullopt;
}

std::optional<SortDirection> sort_direction_from_text(std::string_view text) {
  if (text == "asc") return SortDirection::Asc;
  if (text == "desc") return SortDirection::Desc;
  return std::nullopt;
}

Json listing_to_json(const DirectoryListing& listing) {
  Json j = Json::object();
  j["dir"] = listing.dir;
  j["parent"] = listing.parent ? Json(*listing.parent) : Json(nullptr);
  j["subdirs"] = listing.subdirs;
  j["images"] = listing.images;
  j["fingerprint"] = listing.fingerprint;
  return j;
}

namespace {

// Trailing separators and "." components name the same folder, on either
// side of the last component: "/a/./b" has the parent "/a", "/." is the
// root itself. A leading "." of a relative path stays (it is the folder
// the path starts from).
std::string_view trim_trailing_dots(std::string_view p) {
  while (true) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(1);  // leaves the separator, removed next round
    } else {
      return p;
    }
  }
}

}  // namespace

// Works on the text alone and never asks the file system, so ".." counts as an ordinary component.
// "/a/b/" is trimmed to "/a/b", cut to "/a/" and trimmed again to "/a".
std::optional<std::string> parent_text(std::string_view dir) {
  const std::string_view p = trim_trailing_dots(dir);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;  // one relative component: empty parent
  // The slash is kept in the cut so that "/a" gives "/" and not an empty text; the trim leaves a
  // lone slash alone.
  const std::string_view parent = trim_trailing_dots(p.substr(0, slash + 1));
  return std::string(parent);
}

bool compare_images(SortKey key, SortDirection dir, const ImageEntry& a, const ImageEntry& b) {
  int c = 0;
  if (key == SortKey::FileName) {
    c = compare_bytes(a.name, b.name);
    if (dir == SortDirection::Desc) c = -c;
  } else {
    const auto va = sort_value(key, a);
    const auto vb = sort_value(key, b);
    // Only two present values are compared and reversed: 5, none and 9 sort descending as 9, 5,
    // none. When both are missing, c stays 0 and the name decides.
    if (va && vb) {
      c = three_way(*va, *vb);
      if (dir == SortDirection::Desc) c = -c;
    } else if (va) {
      return true;  // a value beats none, whichever the direction
    } else if (vb) {
      return false;
    }
  }
  if (c != 0) return c < 0;
  c = compare_bytes(a.name, b.name);
  if (c != 0) return c < 0;
  // Images of different folders can share a name. The path gives them a fixed order, which matters
  // because parallel_sort is not stable.
  return compare_bytes(a.path, b.path) < 0;
}

void sort_images(std::vector<ImageEntry>& images, SortKey key, SortDirection dir) {
  process_arena().execute([&] {
    tbb::parallel_sort(images.begin(), images.end(),
                       [key, dir](const ImageEntry& a, const ImageEntry& b) { return compare_images(key, dir, a, b); });
  });
}

void sort_texts(std::vector<std::string>& texts) {
  process_arena().execute([&] { tbb::parallel_sort(texts.begin(), texts.end()); });
}

void sort_stamps(std::vector<StampedPath>& stamps) {
  process_arena().execute([&] {
    tbb::parallel_sort(stamps.begin(), stamps.end(),
                       [](const StampedPath& a, const StampedPath& b) { return a.path < b.path; });
  });
}

std::string listing_fingerprint(const std::vector<StampedPath>& sorted_stamps,
                                const std::vector<std::string>& sorted_subdirs) {
  // The order and width of the writes below are part of the result: changing either gives
  // unchanged folders a new fingerprint.
  SipHasher13 h(0, 0);
  h.write_u64(sorted_stamps.size());
  for (const StampedPath& s : sorted_stamps) {
    h.write(s.path);
    // 0xFF does not occur in valid UTF-8, so it marks where the text ends. Without it, "ab"
    // followed by "c" would feed the same bytes as "a" followed by "bc".
    h.write_u8(0xFF);
    // Presence is hashed as a value of its own, so a file without a stamp differs from one with a
    // stamp of size zero.
    h.write_u64(s.stamp ? 1 : 0);
    if (!s.stamp) continue;
    h.write_u64(s.stamp->size);
    h.write_u64(s.stamp->modified ? 1 : 0);
    if (s.stamp->modified) {
      h.write_u64(s.stamp->modified->seconds);
      h.write_u32(s.stamp->modified->nanoseconds);
    }
  }
  h.write_u64(sorted_subdirs.size());
  for (const std::string& d : sorted_subdirs) {
    h.write(d);
    h.write_u8(0xFF);
  }
  return hex16(h.finish());
}

StampMap stamp_map(const std::vector<StampedPath>& stamps) {
  StampMap map;
  map.reserve(stamps.size());
  // Key and value both point into the vector's elements, so growing or reordering the vector
  // breaks the map as surely as destroying it.
  for (const StampedPath& s : stamps) map.insert_or_assign(std::string_view(s.path), &s.stamp);
  return map;
}

}  // namespace tarvilo::browse
