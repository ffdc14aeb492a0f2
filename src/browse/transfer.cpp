// Copying and moving photos into another folder, their records following
// them under their new names.
//
// A photo is never anywhere without its record, and a move cut short (a
// kill, a power cut) is completed, not duplicated, by running it again:
//   1. a whole copy is staged in the destination (across volumes; a move on
//      one volume needs none), flushed, still without a name;
//   2. the record is written under the new name;
//   3. the photo takes the new name: a hard link on one volume, the staged
//      copy otherwise, never replacing anything;
//   4. (move) the source's records go, then the source photo.
// A run that finds the photo still at its source and, under a name it
// tries, the same file (2-4 on one volume) or a whole copy of it with the
// same record (across volumes) takes that as its own earlier placement and
// finishes steps 4 instead of making a numbered duplicate. A record left
// under a new name by a run cut short before step 3 is simply rewritten by
// the next run, which chooses the same name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "browse/folder_ops.h"
#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/file_copy.h"
#include "core/no_replace_rename.h"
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
// The coarsest modification times a destination keeps (FAT's two seconds):
// a copy of ours carries its source's time within this.
constexpr time_t kCoarsestTimeSeconds = 2;

std::unexpected<std::string> os_fail(int err) { return fail(os_error_text(err)); }

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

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

// Tries the plain name, then stem_2 … stem_10000, handing each to `place`
// with whether something has that name now. `place` answers 0 when the
// photo is there, EEXIST to go on with the next name, or an errno.
template <class Place>
Result<fs::path> place_under_free_name(const fs::path& dest, const std::string& name, Place&& place) {
  fs::path plain = dest / name;
  int err = place(plain, status_readable(plain));
  if (err == 0) return plain;
  if (err != EEXIST) return os_fail(err);
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  for (int n = 2; n <= kLastSuffix; ++n) {
    fs::path candidate = dest / (parts->stem + "_" + std::to_string(n) + parts->suffix);
    err = place(candidate, status_readable(candidate));
    if (err == 0) return candidate;
    if (err != EEXIST) return os_fail(err);
  }
  return fail(std::string(kNoFreeName));
}

// Whether two files hold the same bytes, read in pieces.
bool same_bytes(const fs::path& a, const fs::path& b) {
  auto fa = open_regular_file(a);
  if (!fa) return false;
  auto fb = open_regular_file(b);
  if (!fb) {
    ::close(fa->fd);
    return false;
  }
  bool same = fa->size == fb->size;
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (same) {
    auto na = read_full(fa->fd, ba.data(), ba.size());
    auto nb = read_full(fb->fd, bb.data(), bb.size());
    if (!na || !nb || *na != *nb || std::string_view(ba.data(), *na) != std::string_view(bb.data(), *nb)) same = false;
    if (!na || *na < ba.size()) break;
  }
  ::close(fa->fd);
  ::close(fb->fd);
  return same;
}

// Records are written as the record store writes them.
const AtomicWriteOptions kRecordWrite{
    .flush = true, .mtime = {}, .temp_extension = kRecordTempExtension, .remove_stale = true};

// One photo on its way: where it is, its record, and where it goes.
struct Transfer {
  fs::path source;
  std::string name;
  fs::path source_folder;
  fs::path dest;
  TransferMode mode;
  bool same_folder = false;                // the destination is the source's own folder
  std::optional<std::string> record;       // the record's bytes, when the photo has one
};

std::optional<std::string> read_record(const Transfer& t) {
  fs::path record = sidecar_data_path(t.source_folder, t.name + ".json");
  if (!is_regular_following_links(record)) return std::nullopt;
  auto bytes = read_file(record);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Puts the record under the photo's new name before the photo takes it. A
// photo without a record must not inherit one found at the new name (a
// photo moved to the Trash leaves its record behind).
Status publish_record(const Transfer& t, const fs::path& target) {
  if (!t.record) return remove_sidecar_files(target);
  auto data = ensure_sidecar_dir(folder_of(target));
  if (!data) return fail(data.error());
  return write_file_atomic(sidecar_path(target), *t.record, kRecordWrite);
}

// Whether `candidate`, found under a name the photo may take, is this photo
// already placed there by an earlier run of this move that was cut short:
// the same file (a link on one volume) or a whole copy of it (same size,
// time within the coarsest file system's, same bytes), and in either case
// with the source's record beside it (or the source's record already gone).
bool is_earlier_placement(const Transfer& t, const fs::path& candidate) {
  if (t.same_folder && candidate.filename() == t.name) return false;  // the photo itself
  struct stat src {}, got {};
  if (::lstat(t.source.c_str(), &src) != 0 || ::lstat(candidate.c_str(), &got) != 0) return false;
  const bool linked = same_file(src, got);
  if (!linked) {
    if (::stat(t.source.c_str(), &src) != 0 || ::stat(candidate.c_str(), &got) != 0) return false;
    if (!S_ISREG(src.st_mode) || !S_ISREG(got.st_mode) || src.st_size != got.st_size) return false;
    if (std::llabs(static_cast<long long>(src.st_mtim.tv_sec - got.st_mtim.tv_sec)) > kCoarsestTimeSeconds) return false;
  }
  if (t.record) {
    auto beside = read_file(sidecar_data_path(t.dest, candidate.filename().native() + ".json"));
    if (!beside || *beside != *t.record) return false;
  }
  return linked || same_bytes(t.source, candidate);
}

// The move's last steps, once the photo is whole at its new name: the
// source's records, then the source itself. Should the source refuse to go,
// its record comes back, so it is left as it was.
int finish_move(const Transfer& t, std::string* record_error) {
  if (auto removed = remove_sidecar_files(t.source); !removed) {
    *record_error = removed.error();
    return 0;
  }
  if (::unlink(t.source.c_str()) == 0) return 0;
  int err = errno;
  if (t.record) (void)write_file_atomic(sidecar_path(t.source), *t.record, kRecordWrite);
  return err;
}

// Answered when the record cannot be put under the new name: the photo then
// stays where it is, with its record.
constexpr int kRecordNotPublished = -1;

// Places the photo under `candidate` (record first). Answers 0, EEXIST,
// kRecordNotPublished or an errno; why the record was not carried lands in
// `record_error`.
class Placement {
 public:
  Placement(const Transfer& t, std::string& record_error) : t_(t), record_error_(record_error) {}

  int operator()(const fs::path& candidate, bool taken) {
    if (taken) {
      if (t_.mode == TransferMode::Move && is_earlier_placement(t_, candidate)) return finish_move(t_, &record_error_);
      return EEXIST;
    }
    if (auto st = publish_record(t_, candidate); !st) {
      record_error_ = st.error();
      return kRecordNotPublished;
    }
    const Placed placed = place_photo(candidate);
    if (placed.error != 0) {
      // The photo did not take the name: neither does its record.
      if (t_.record) (void)remove_sidecar_files(candidate);
      return placed.error;
    }
    if (t_.mode == TransferMode::Copy) return 0;
    if (placed.renamed) {
      if (auto removed = remove_sidecar_files(t_.source); !removed) record_error_ = removed.error();
      return 0;
    }
    return finish_move(t_, &record_error_);
  }

 private:
  struct Placed {
    int error = 0;
    bool renamed = false;  // the source name is gone already
  };

  // A move on one volume links the photo under its new name (the source
  // name goes after its record: the photo is in one place or the other, or
  // both as one file, at every instant); volumes without hard links rename
  // it, never replacing anything. Any other failure (another volume,
  // permissions, anything) falls back to a copy.
  Placed place_photo(const fs::path& candidate) {
    if (t_.mode == TransferMode::Move && !cross_volume_) {
      if (::link(t_.source.c_str(), candidate.c_str()) == 0) return {};
      if (errno == EEXIST) return {EEXIST};
      if (errno != EXDEV) {
        int err = rename_no_replace(t_.source, candidate);
        if (err == 0) return {0, true};
        if (err == EEXIST) return {EEXIST};
      }
      cross_volume_ = true;
    }
    return {copy_to(candidate)};
  }

  int copy_to(const fs::path& candidate) {
    if (!staged_) {
      auto staged = StagedCopy::make(t_.source, t_.dest, t_.name, {.keep_mtime = true, .flush = true});
      if (!staged) return staged.error().errno_value ? staged.error().errno_value : EIO;
      staged_.emplace(std::move(*staged));
    }
    return staged_->publish(candidate);
  }

  const Transfer& t_;
  std::string& record_error_;
  bool cross_volume_ = false;
  std::optional<StagedCopy> staged_;
};

bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

Result<fs::path> transfer_one(const std::string& text, const fs::path& dest, TransferMode mode) {
  auto source = path_from_arg(text);
  if (!source || !is_regular_following_links(*source)) return fail(std::string(kFileMissing) + text);
  fs::path file_name = source->filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail(std::string(kNoFileName));
  Transfer t{.source = *source,
             .name = file_name.native(),
             .source_folder = folder_of(*source),
             .dest = dest,
             .mode = mode,
             .same_folder = false,
             .record = std::nullopt};
  t.same_folder = same_folder(t.source_folder, dest);
  t.record = read_record(t);
  std::string record_error;
  auto target = place_under_free_name(dest, t.name, Placement(t, record_error));
  if (!record_error.empty()) return fail(std::string(kRecordNotCarried) + text + ": " + record_error);
  return target;
}

}  // namespace

Result<std::vector<std::string>> transfer_images(const std::vector<std::string>& paths, std::string_view destination,
                                                 TransferMode mode) {
  auto dest = path_from_arg(destination);
  struct stat st {};
  if (!dest || ::stat(dest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::string(kNoDestination));
  // Copies that a killed run was making here: their writers are gone.
  (void)remove_stale_temporaries(*dest, {}, kCopyTempExtension);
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
