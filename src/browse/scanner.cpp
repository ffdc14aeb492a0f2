/*
 * Scans a folder in stages. walk reads the entries of the root and, when asked, of the folders
 * below it; collect_raw_stems gathers the RAW files; classify_entry then judges the entries in
 * parallel against that finished set, and the images get their stamps in a second parallel pass.
 * The parallel workers write only to their own index of a presized vector, so they need no lock.
 * Cancelling is cooperative: the flag is tested between entries, folders and stages, and a raised
 * one ends the scan with an error, not a partial result.
 */
#include "browse/scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "browse/texts.h"
#include "core/utf8.h"
#include "core/os_error.h"
#include "core/parallel.h"
#include "core/raw_kinds.h"

namespace tarvilo::browse {

namespace {

enum class EntryType : uint8_t { File, Folder, Symlink, Other };

// One entry met by the walk. The type is the entry's own (a link is a link).
// `folder` numbers the walked folder it was read from: within one run a
// folder is walked at most once, so equal numbers mean equal parent folders
// and number 0 is the root.
struct WalkEntry {
  std::string path;
  // An offset and not a view, because moving a short string moves its characters too and would
  // leave a stored view dangling.
  size_t name_pos = 0;
  EntryType type = EntryType::Other;
  uint32_t folder = 0;
  std::string_view name() const { return std::string_view(path).substr(name_pos); }
};

std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// What a link points to: Folder, File or Other (broken or anything else).
EntryType link_target_type(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return EntryType::Other;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  return EntryType::Other;
}

std::string cancelled_text() { return std::string(texts::kScanCancelled); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Reads one folder into `out`; in a recursive walk also answers the
// subfolders to descend into, in name order.
Result<std::vector<std::string>> read_folder(const std::string& folder, uint32_t index, bool recursive,
                                             const CancelFlag& cancel, std::vector<WalkEntry>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(folder + ": " + os_error_text(errno));
  // Entries of folders read earlier are already in out. Those from this position on belong to this
  // folder, and only they are sorted and searched for subfolders.
  const size_t first = out.size();
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) break;  // the end, or an error of the listing: what was read stays
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    WalkEntry e;
    e.path = join(folder, name);
    // The name is the tail of the path, so counting from the end works whether or not join added a
    // separator: "/p" and "a.jpg" give length 8 and position 3, "/" and "a.jpg" give length 6 and
    // position 1.
    e.name_pos = e.path.size() - name.size();
    e.folder = index;
    bool readable = true;
    switch (d->d_type) {
      case DT_REG: e.type = EntryType::File; break;
      case DT_DIR: e.type = EntryType::Folder; break;
      case DT_LNK: e.type = EntryType::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not report types; an entry whose type cannot
        // be read is dropped.
        struct stat st;
        readable = ::lstat(e.path.c_str(), &st) == 0;
        if (readable) e.type = type_of_mode(st.st_mode);
        break;
      }
      default: e.type = EntryType::Other; break;
    }
    if (readable) out.push_back(std::move(e));
    // Tested for each entry, since a single folder can be very large. Relaxed order is enough
    // because the flag only says stop and announces no other data.
    if (cancel && cancel->load(std::memory_order_relaxed)) return fail(cancelled_text());
  }
  std::vector<std::string> descend;
  if (!recursive) return descend;
  // Sorting only fixes the walk order; every later step sorts or is order-free.
  std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  for (size_t i = first; i < out.size(); ++i) {
    const WalkEntry& e = out[i];
    const std::string_view name = e.name();
    // The name tests come before link_target_type, which costs a system call for each link.
    if (!utf8::is_valid(name) || !is_listed_folder_name(name)) continue;
    const bool folder_like = e.type == EntryType::Folder ||
                             (e.type == EntryType::Symlink && link_target_type(e.path) == EntryType::Folder);
    // Copied and not moved: the entry stays in out and may still be listed as a subfolder.
    if (folder_like) descend.push_back(e.path);
  }
  return descend;
}

Result<std::vector<WalkEntry>> walk(std::string_view root, bool recursive, const CancelFlag& cancel,
                                    const WalkObserver& after_folder) {
  std::vector<WalkEntry> entries;
  std::vector<std::string> stack{std::string(root)};
  std::unordered_set<std::string> visited;
  uint32_t index = 0;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    TRY_STATUS(check_cancelled(cancel));
    if (recursive) {
      // Canonical paths cut link loops and visit a folder reached twice once.
      std::unique_ptr<char, decltype(&std::free)> canon(::realpath(folder.c_str(), nullptr), &std::free);
      if (!canon) return fail(folder + ": " + os_error_text(errno));
      // The canonical path is only the key of the visited set. Entries keep the path they were
      // reached by, so a folder behind a link is listed under the link's name.
      if (!visited.insert(canon.get()).second) continue;
    }
    // The root is read first and gets number 0, on which classify_entry relies to find the direct
    // subfolders. Folders skipped as already visited use up no number.
    auto descend = read_folder(folder, index++, recursive, cancel, entries);
    // One folder that cannot be opened fails the whole scan; there is no listing with that folder
    // left out.
    if (!descend) return fail(std::move(descend).error());
    // The stack is emptied from its end, so of the children a, b and c, c is walked first, with
    // everything below it before b.
    for (auto& d : *descend) stack.push_back(std::move(d));
    if (after_folder) after_folder(entries.size());
  }
  return entries;
}

bool is_visible_file_like(const WalkEntry& e, EntryType want) {
  if (e.type == want) return true;
  return e.type == EntryType::Symlink && link_target_type(e.path) == want;
}

// The folder number is part of the key so that a RAW file hides only a JPEG beside it, not one
// with the same stem in another folder.
struct StemKey {
  uint32_t folder;
  std::string stem;
  bool operator==(const StemKey&) const = default;
};
struct StemKeyHash {
  // Folder numbers are small; the multiplication spreads them over the whole word, so the xor
  // changes more than the lowest bits of the stem's hash.
  size_t operator()(const StemKey& k) const { return std::hash<std::string>()(k.stem) ^ (size_t{k.folder} * 0x9E3779B97F4A7C15ull); }
};
using RawStems = std::unordered_set<StemKey, StemKeyHash>;

// Every RAW file is known before any JPEG is judged.
RawStems collect_raw_stems(const std::vector<WalkEntry>& entries) {
  RawStems stems;
  for (const WalkEntry& e : entries) {
    const std::string_view name = e.name();
    if (name.empty() || name.front() == '.' || !utf8::is_valid(name)) continue;
    if (e.type != EntryType::File && e.type != EntryType::Symlink) continue;
    if (!is_raw_extension(ascii_lower(name_extension(name)))) continue;
    // Comes last because it may need a system call for a link. A link with a RAW name that is
    // broken or leads to a folder hides no JPEG.
    if (!is_visible_file_like(e, EntryType::File)) continue;
    if (auto stem = lowercase_stem(name)) stems.insert(StemKey{e.folder, std::move(*stem)});
  }
  return stems;
}

struct Classified {
  enum Kind : uint8_t { Nothing, Image, Subdir } kind = Nothing;
};

Classified::Kind classify_entry(const WalkEntry& e, const RawStems& raw_stems) {
  const std::string_view name = e.name();
  if (name.empty() || name.front() == '.' || !utf8::is_valid(name)) return Classified::Nothing;
  EntryType kind = e.type;
  // From here on a link counts as what it points to, while its name and extension stay the link's
  // own.
  if (kind == EntryType::Symlink) kind = link_target_type(e.path);
  if (kind == EntryType::Folder) {
    // Only folders met directly in the root are listed. Deeper ones matter to the walk alone.
    return (e.folder == 0 && is_listed_folder_name(name)) ? Classified::Subdir : Classified::Nothing;
  }
  if (kind != EntryType::File) return Classified::Nothing;
  const std::string ext = ascii_lower(name_extension(name));
  if (ext.empty() || !is_supported_image_extension(ext)) return Classified::Nothing;
  if (ext == "jpg" || ext == "jpeg") {
    auto stem = lowercase_stem(name);
    // With a RAW file of stem "img_1" in the same folder, "IMG_1.JPG" is left out. "IMG_1.png"
    // stays, as only the two JPEG extensions are tested.
    if (stem && raw_stems.contains(StemKey{e.folder, std::move(*stem)})) return Classified::Nothing;
  }
  return Classified::Image;
}

}  // namespace

Status check_cancelled(const CancelFlag& cancel) {
  // An empty flag counts as not raised, so a scan started without one runs to its end.
  if (cancel && cancel->load(std::memory_order_relaxed)) return fail(cancelled_text());
  return ok();
}

bool is_directory_following_links(std::string_view path) {
  // A NUL would cut the path short at the system call.
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.b.jpg" gives "jpg", while ".jpg" and "a" give nothing. "a." also gives an empty text, so
  // callers cannot tell it from a name without a dot.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Mirrors name_extension: where that finds no extension the whole name is the stem, so ".jpg"
  // stays ".jpg". Without its own test, ".." would be cut to ".".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change. The bytes of longer UTF-8 sequences are all 0x80 or above, so they pass
    // through untouched and valid text stays valid; accented letters keep their case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> lowercase_stem(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string_view stem = name_stem(name);
  if (!utf8::is_valid(stem)) return std::nullopt;
  return ascii_lower(stem);
}

bool is_supported_image_extension(std::string_view ext) {
  // Compared byte by byte, so the caller has to lower the extension and leave out the dot first;
  // "JPG" matches nothing in this list.
  static constexpr std::string_view kOthers[] = {"jpeg", "webp", "tiff", "avif", "heic", "heif", "jpg", "png", "tif"};
  for (std::string_view k : kOthers) {
    if (ext == k) return true;
  }
  return is_raw_extension(ext);
}

bool is_listed_folder_name(std::string_view name) {
  if (name.starts_with('.')) return false;
  if (name == "tarvilo" || name == "lenscradle") return false;
  // The prefix includes the underscore: "tarvilo.backup_1" is hidden, while "tarvilo.backup" is an
  // ordinary folder.
  if (name.starts_with("tarvilo.backup_") || name.starts_with("lenscradle.backup_")) return false;
  return true;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st;
  // Follows links, so the stamp describes the target. A file that has vanished since the walk gets
  // no stamp but stays among the images.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  // The time fields are unsigned, so a time before 1970 is left out instead of wrapping to a huge
  // value; the size is still reported.
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    s.modified = FileTime{static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  }
  return s;
}

// Slot i belongs to image i. After a cancel the remaining slots keep an empty path and no stamp,
// so the caller has to test the flag before using the list.
std::vector<StampedPath> collect_file_stamps(const std::vector<ImageEntry>& images, const CancelFlag& cancel) {
  std::vector<StampedPath> stamps(images.size());
  parallel_for_index(images.size(), [&](size_t i) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;  // the next check point fails the scan
    stamps[i].path = images[i].path;
    stamps[i].stamp = file_stamp(images[i].path);
  });
  return stamps;
}

Result<ScanResult> scan_directory(std::string_view root, bool include_subfolders, const CancelFlag& cancel,
                                  const WalkObserver& after_folder) {
  // Tested ahead of the walk so that a missing root or a plain file gets this text and not the
  // system's error.
  if (!is_directory_following_links(root)) return fail(std::string(texts::kNotADirectory) + std::string(root));
  auto entries = walk(root, include_subfolders, cancel, after_folder);
  if (!entries) return fail(std::move(entries).error());

  // Only read from here on, which lets the parallel workers share it.
  const RawStems raw_stems = collect_raw_stems(*entries);
  std::vector<Classified::Kind> kinds(entries->size());
  parallel_for_index(entries->size(), [&](size_t i) { kinds[i] = classify_entry((*entries)[i], raw_stems); });

  ScanResult result;
  for (size_t i = 0; i < entries->size(); ++i) {
    WalkEntry& e = (*entries)[i];
    if (kinds[i] == Classified::Subdir) {
      result.subdirs.push_back(std::move(e.path));
    } else if (kinds[i] == Classified::Image) {
      ImageEntry img;
      // name() is a view into e.path, so it is copied before the next line moves the path away.
      img.name = std::string(e.name());
      img.path = std::move(e.path);
      result.images.push_back(std::move(img));
    }
  }
  TRY_STATUS(check_cancelled(cancel));
  result.stamps = collect_file_stamps(result.images, cancel);
  // The stamp workers return early without an error once the flag is raised; this test keeps their
  // half-filled list from being returned.
  TRY_STATUS(check_cancelled(cancel));
  return result;
}

}  // namespace tarvilo::browse
