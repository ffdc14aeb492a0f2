// Copying and moving photos into another folder, their records following
// them under their new names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "browse/folder_ops.h"
#include "core/atomic_file.h"
#include "core/file_copy.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "records/data_folder.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"

namespace tarvilo::browse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDestination = "移動先フォルダが存在しません";
constexpr std::string_view kFileMissing = "ファイルが見つかりません: ";
constexpr std::string_view kNoFileName = "ファイル名を取得できません";
constexpr std::string_view kNoFreeName = "移動先ファイル名を決定できません";
constexpr std::string_view kRecordNotCarried = "編集データを引き継げませんでした: ";
constexpr int kLastSuffix = 10000;

std::unexpected<std::string> os_fail(int err) { return fail(os_error_text(err)); }

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The numbered names "stem_N.ext" of a file name: stem and suffix as they
// are joined around the number. The extension is what follows the last dot
// unless that dot starts the name.
struct NameParts {
  std::string stem;
  std::string suffix;
};
Result<NameParts> split_name(const std::string& name) {
  size_t dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0 && name != "..";
  NameParts parts;
  parts.stem = has_ext ? name.substr(0, dot) : name;
  if (!utf8::is_valid(parts.stem)) return fail(std::string(kNoFileName));
  if (has_ext && utf8::is_valid(name.substr(dot + 1))) parts.suffix = name.substr(dot);
  return parts;
}

// Tries the plain name, then stem_2 … stem_10000, each name that looks free
// handed to `place`, which creates the target exclusively and answers
// EEXIST when a file appeared meanwhile: then the next name is taken.
// `place` answers 0 on success or an errno.
template <class Place>
Result<fs::path> place_under_free_name(const fs::path& dest, const std::string& name, Place&& place) {
  fs::path plain = dest / name;
  if (!status_readable(plain)) {
    int err = place(plain);
    if (err == 0) return plain;
    if (err != EEXIST) return os_fail(err);
  }
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  for (int n = 2; n <= kLastSuffix; ++n) {
    fs::path candidate = dest / (parts->stem + "_" + std::to_string(n) + parts->suffix);
    if (status_readable(candidate)) continue;
    int err = place(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return os_fail(err);
  }
  return fail(std::string(kNoFreeName));
}

int copy_to(const fs::path& from, const fs::path& to, bool flush) {
  auto copied = copy_file_exclusive(from, to, {.keep_mtime = true, .flush = flush});
  return copied ? 0 : (copied.error().errno_value ? copied.error().errno_value : EIO);
}

// A move is one rename where the volume allows it; across volumes the copy
// is flushed before the source goes, so a crash never loses both.
Result<fs::path> move_photo(const fs::path& source, const fs::path& dest, const std::string& name) {
  std::optional<int> delete_error;
  auto target = place_under_free_name(dest, name, [&](const fs::path& to) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (int err = copy_to(source, to, true)) return err;
    if (::unlink(source.c_str()) != 0) delete_error = errno;
    return 0;
  });
  if (!target) return target;
  if (delete_error) return os_fail(*delete_error);
  return target;
}

Status write_record_copy(const fs::path& record, const fs::path& new_record) {
  auto bytes = read_file(record);
  if (!bytes) return fail(bytes.error());
  return write_file_atomic(new_record, *bytes);
}

Status carry_record(const fs::path& source, const fs::path& target, TransferMode mode) {
  fs::path record_name = sidecar_path(source).filename();
  fs::path source_dir = source.has_parent_path() ? source.parent_path() : fs::path(".");
  fs::path target_dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!is_regular_following_links(sidecar_data_path(source_dir, record_name.native()))) {
    // A record already at the new name belongs to a photo that is gone (a
    // photo moved to the Trash leaves its record behind); the transferred
    // photo must not inherit it.
    return remove_sidecar_files(target);
  }
  auto data = ensure_sidecar_dir(target_dir);
  if (!data) return fail(data.error());
  // Resolved after the destination's data folder exists: when both folders
  // are one, that step has just migrated a legacy record into place.
  fs::path record = sidecar_data_path(source_dir, record_name.native());
  fs::path new_record = sidecar_path(target);
  if (mode == TransferMode::Copy) return write_record_copy(record, new_record);
  if (::rename(record.c_str(), new_record.c_str()) != 0) TRY_STATUS(write_record_copy(record, new_record));
  return remove_sidecar_files(source);
}

Result<fs::path> transfer_one(const std::string& text, const fs::path& dest, TransferMode mode) {
  auto source = path_from_arg(text);
  if (!source || !is_regular_following_links(*source)) return fail(std::string(kFileMissing) + text);
  fs::path file_name = source->filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail(std::string(kNoFileName));
  Result<fs::path> target = mode == TransferMode::Copy
                                ? place_under_free_name(dest, file_name.native(),
                                                        [&](const fs::path& to) { return copy_to(*source, to, false); })
                                : move_photo(*source, dest, file_name.native());
  if (!target) return target;
  if (auto st = carry_record(*source, *target, mode); !st) {
    return fail(std::string(kRecordNotCarried) + text + ": " + st.error());
  }
  return target;
}

}  // namespace

Result<std::vector<std::string>> transfer_images(const std::vector<std::string>& paths, std::string_view destination,
                                                 TransferMode mode) {
  auto dest = path_from_arg(destination);
  struct stat st {};
  if (!dest || ::stat(dest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::string(kNoDestination));
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& text : paths) {
    auto target = transfer_one(text, *dest, mode);
    if (!target) return fail(target.error());
    out.push_back(path_text(*target));
  }
  return out;
}

}  // namespace tarvilo::browse
