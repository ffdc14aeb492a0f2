/*
 * Reveals, renames and trashes files and folders through POSIX calls and GIO, answering each
 * failure as text. Folder requests first pass resolve_directory, which turns the received text
 * into the canonical path of a real folder, and renaming and trashing add the root check of
 * ensure_not_root on top. Revealing asks the file manager over D-Bus and falls back to the default
 * handler. Nothing is remembered between calls, so each request checks the disk afresh.
 */
#include "browse/folder_ops.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <memory>

#include "core/no_replace_rename.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace tarvilo::browse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAFile = "ファイルが見つからないか、通常のファイルではありません";
constexpr std::string_view kNotAFolder = "フォルダが見つからないか、通常のフォルダではありません";
constexpr std::string_view kRootRefused = "ルートフォルダは変更できません";
constexpr std::string_view kBadFolderName = "フォルダ名に空文字、区切り文字、制御文字は使用できません";
constexpr std::string_view kNameTaken = "同じ名前のファイルまたはフォルダが既に存在します";
constexpr std::string_view kRevealFailed = "ファイル管理アプリで表示できませんでした";
// These three end in a colon and a space because text is appended: the photo's path to the first
// two, GLib's message to the last.
constexpr std::string_view kFileMissing = "ファイルが見つかりません: ";
constexpr std::string_view kTrashFailed = "ゴミ箱へ移動できませんでした: ";
constexpr std::string_view kFolderTrashFailed = "フォルダをゴミ箱へ移動できませんでした: ";
// A file manager that does not answer within this time counts as absent.
constexpr int kFileManagerTimeoutMs = 5000;

std::unexpected<std::string> os_fail(int err) { return fail(os_error_text(err)); }

struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// Owns the error a GLib call may fill in. The pointer must still be null when its address is
// passed to a call.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string message() const { return error ? error->message : "unknown error"; }
};

std::string file_uri(const fs::path& p) {
  GPtr<GFile> file(g_file_new_for_path(p.c_str()));
  char* uri = g_file_get_uri(file.get());
  std::string out = uri;
  g_free(uri);
  return out;
}

// org.freedesktop.FileManager1 is the desktop-neutral way to show an item
// selected in its folder (ShowItems) or a folder opened (ShowFolders); every
// common file manager serves it on the session bus.
bool ask_file_manager(const char* method, const std::string& uri) {
  // One holder can serve both calls, since the second is reached only when the first succeeded and
  // left the error null.
  GErrorHolder err;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error));
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // g_variant_new consumes the builder and the call takes over the floating tuple, so only the
  // reply is left to release.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      method, g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr,
      &err.error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool open_with_default_handler(const fs::path& folder) {
  GErrorHolder err;
  return g_app_info_launch_default_for_uri(file_uri(folder).c_str(), nullptr, &err.error);
}

// Shows a file selected in its folder, or a folder opened. Without a file
// manager on the bus, the folder (the file's parent) opens in the desktop's
// default handler. Nothing goes through a shell.
Status reveal_in_file_manager(const fs::path& p, bool is_folder) {
  if (ask_file_manager(is_folder ? "ShowFolders" : "ShowItems", file_uri(p))) return ok();
  if (open_with_default_handler(is_folder ? p : p.parent_path())) return ok();
  return fail(std::string(kRevealFailed));
}

// Tab, line feed and U+0085 count both here and as white space. Since rename_directory trims
// first, they vanish at the ends of a name but make it invalid in the middle.
bool is_control(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

struct CodePoint {
  uint32_t value;
  size_t start;
  size_t length;
};

// The code points of valid UTF-8 text (a JSON string always is).
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::sequence_length(s, i);
    // A length of 0 would leave i where it is and loop forever, so such a byte is taken alone.
    if (n == 0) n = 1;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    // For example, the bytes E3 80 80 give 0x03 << 12 with both lower parts 0, which is 0x3000,
    // the ideographic space.
    uint32_t cp = n == 1 ? b(0)
                : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                         : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

bool is_bad_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  // The name must stay one path component: a '/' would let the rename move the folder elsewhere.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  for (const CodePoint& cp : code_points(name)) {
    if (is_control(cp.value)) return true;
  }
  return false;
}

std::string trash_failure(std::string_view prefix, const GErrorHolder& err) {
  return std::string(prefix) + err.message();
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  auto cps = code_points(text);
  size_t first = 0, last = cps.size();
  while (first < last && is_unicode_space(cps[first].value)) ++first;
  while (last > first && is_unicode_space(cps[last - 1].value)) --last;
  // Empty or all-space text ends here; below, cps[first] would lie past the end.
  if (first == last) return {};
  // Offsets are bytes, not characters: for U+3000, "A" and a space, the starts are 0, 3 and 4, so
  // begin is 3, end is 4 and "A" remains.
  size_t begin = cps[first].start;
  size_t end = cps[last - 1].start + cps[last - 1].length;
  return std::string(text.substr(begin, end - begin));
}

Result<fs::path> resolve_directory(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(std::string(kNotAFolder));
  auto p = path_from_arg(path);
  if (!p) return fail(p.error());
  struct stat st {};
  // lstat does not follow a link in the last component, so a path such as /a/link is refused even
  // when it leads to a folder. Links earlier in the path are resolved by canonical below.
  if (::lstat(p->c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kNotAFolder));
  std::error_code ec;
  fs::path canonical = fs::canonical(*p, ec);
  if (ec) return fail(os_error_text(ec));
  return canonical;
}

Result<fs::path> ensure_not_root(std::string_view path) {
  auto dir = resolve_directory(path);
  if (!dir) return dir;
  // Compared after canonicalization, so another spelling of the root is caught as well.
  if (*dir == dir->root_path()) return fail(std::string(kRootRefused));
  return dir;
}

Status reveal_file(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(std::string(kNotAFile));
  auto p = path_from_arg(path);
  if (!p) return fail(p.error());
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotAFile));
  std::error_code ec;
  fs::path canonical = fs::canonical(*p, ec);
  if (ec) return fail(os_error_text(ec));
  return reveal_in_file_manager(canonical, false);
}

Status reveal_directory(std::string_view path) {
  auto dir = resolve_directory(path);
  if (!dir) return fail(dir.error());
  return reveal_in_file_manager(*dir, true);
}

Result<std::string> rename_directory(std::string_view path, std::string_view name) {
  auto old_path = ensure_not_root(path);
  if (!old_path) return fail(old_path.error());
  std::string new_name = trim_unicode_space(name);
  // Checked after trimming, so a name made only of spaces is refused as empty.
  if (is_bad_folder_name(new_name)) return fail(std::string(kBadFolderName));
  fs::path new_path = old_path->parent_path() / new_name;
  if (new_path == *old_path) return path_text(*old_path);
  bool same_folder_other_case = false;
  struct stat st {};
  if (::lstat(new_path.c_str(), &st) == 0) {
    std::error_code ec;
    // An existing entry passes only as a folder that resolves to the very one being renamed. A
    // link or file is refused, and so is a folder that cannot be resolved.
    if (!S_ISDIR(st.st_mode) || fs::canonical(new_path, ec) != *old_path || ec) return fail(std::string(kNameTaken));
    same_folder_other_case = true;
  } else if (errno != ENOENT) {
    // An error other than ENOENT leaves open whether the name is free, so no rename is tried.
    return os_fail(errno);
  }
  if (same_folder_other_case) {
    // The new name already exists on this branch, so a rename that refuses to replace would fail
    // with EEXIST.
    if (::rename(old_path->c_str(), new_path.c_str()) != 0) return os_fail(errno);
    return path_text(new_path);
  }
  // Refusing to replace closes the gap between the check and the rename: a
  // plain rename would silently replace an empty folder created meanwhile.
  if (int err = rename_no_replace(*old_path, new_path); err != 0) {
    if (err == EEXIST) return fail(std::string(kNameTaken));
    return os_fail(err);
  }
  return path_text(new_path);
}

// Photos go one by one and the first failure ends the loop without undoing anything: with a, a
// missing b, and c, a is already in the Trash, the error names b, and c is untouched.
Status trash_images(const std::vector<std::string>& paths) {
  for (const std::string& text : paths) {
    auto p = path_from_arg(text);
    struct stat st {};
    // Unlike reveal_file, this check follows links, so a link to a regular file passes. A path
    // that path_from_arg refuses is reported as missing too.
    if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kFileMissing) + text);
    GPtr<GFile> file(g_file_new_for_path(p->c_str()));
    GErrorHolder err;
    if (!g_file_trash(file.get(), nullptr, &err.error)) return fail(std::string(kTrashFailed) + text);
  }
  return ok();
}

Status trash_directory(std::string_view path) {
  auto dir = ensure_not_root(path);
  if (!dir) return fail(dir.error());
  GPtr<GFile> file(g_file_new_for_path(dir->c_str()));
  GErrorHolder err;
  if (!g_file_trash(file.get(), nullptr, &err.error)) return fail(trash_failure(kFolderTrashFailed, err));
  return ok();
}

}  // namespace tarvilo::browse
