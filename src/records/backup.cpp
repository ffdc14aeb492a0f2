#include "records/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/atomic_file.h"
#include "core/file_copy.h"
#include "core/fd_io.h"
#include "core/no_replace_rename.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "records/backup_manifest.h"
#include "records/data_folder.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSources = "バックアップ対象の編集データが存在しません";
constexpr std::string_view kNoFreeName = "バックアップ名の生成に失敗しました";
constexpr std::string_view kLinkedDataFolder = "リンクされた編集データは対象にできません: ";
constexpr std::string_view kLinkedRecord = "リンクされた編集データは対象にできません";
constexpr std::string_view kManifestMissing = "バックアップの管理情報が見つかりません";
constexpr std::string_view kManifestLinked = "バックアップの管理情報がリンクされています";
constexpr std::string_view kManifestInvalid = "バックアップの管理情報が不正です: ";
constexpr std::string_view kManifestUnsupported = "バックアップの形式に対応していません";
constexpr std::string_view kBadTarget = "バックアップの対象パスが不正です";
constexpr std::string_view kBackupEmpty = "バックアップの編集データが空です";
constexpr std::string_view kBackupMissing = "バックアップが見つかりません";
constexpr std::string_view kBackupPlaceMissing = "バックアップの編集データが見つかりません";
constexpr std::string_view kSafetyBackupFailed = "復元前のバックアップに失敗しました: ";
constexpr std::string_view kNotBackupFolder = "バックアップディレクトリではありません";
constexpr std::string_view kPathTooLong = "パスが長すぎるためバックアップできません: ";
constexpr std::string_view kDoesNotReadBack = "作成したバックアップを正しく読み戻せません";
constexpr int kMaxNameSuffix = 100;
constexpr std::string_view kStagingSuffix = ".staging";
// A staging folder whose owner cannot be told gone (a name of an earlier
// release, or a process id now used by another process) is a leftover once
// nothing changed in it for this long: no backup takes that long.
constexpr int kStaleStagingSeconds = 3600;

std::unexpected<std::string> os_fail(int err) { return fail(os_error_text(err)); }

std::string io_error_for(const fs::path& p, int err) {
  return "IO error for operation on " + path_text(p) + ": " + os_error_text(err);
}

bool is_record_file_name(std::string_view raw) {
  std::string name = lossy_utf8(raw);
  if (name == "hashes.json" || name == kBackupManifestName) return false;
  return name.size() >= 5 && name.ends_with(".json");
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entry's own type (a link is a link); d_type when the file system gives it.
Result<unsigned char> entry_type(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  return static_cast<unsigned char>(DT_UNKNOWN + 100);  // anything else
}

bool is_dot_entry(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// Reads the names of one folder's entries in listing order; every reader here
// wants the whole list before it acts on any entry.
struct Entry {
  std::string name;
  unsigned char type;
};
// Visits every entry of dir but "." and ".."; a failed open or read answers
// what `os` makes of the errno, an error of fn ends the visit with it.
template <class OsText, class Fn>
Status for_each_entry(const fs::path& dir, OsText os, Fn fn) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return fail(os(errno));
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) return errno ? fail(os(errno)) : ok();
    if (is_dot_entry(e->d_name)) continue;
    TRY_STATUS(fn(d.get(), e));
  }
}

Result<std::vector<Entry>> read_entries(const fs::path& dir, bool types_of_all) {
  std::vector<Entry> out;
  auto visited = for_each_entry(dir, [](int err) { return os_error_text(err); }, [&](DIR* d, const dirent* e) -> Status {
    unsigned char type = DT_UNKNOWN;
    if (types_of_all || e->d_type != DT_UNKNOWN) {
      auto t = entry_type(d, e);
      if (!t) return fail(t.error());
      type = *t;
    }
    out.push_back({e->d_name, type});
    return ok();
  });
  if (!visited) return fail(visited.error());
  return out;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string random_hex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

fs::path relative_to(const fs::path& source, const fs::path& folder) {
  // Walked folders are the chosen folder joined with entry names, so the
  // relation is purely lexical.
  fs::path rel = source.lexically_relative(folder);
  return rel == "." ? fs::path() : rel;
}

fs::path copy_destination(const fs::path& staging, const fs::path& relative, bool nested) {
  return nested ? staging / "data" / relative / kDataFolderName : staging;
}

// Copies one source folder's record files into the backup being built.
Result<CopiedFolder> copy_source(const fs::path& folder, const fs::path& source, const fs::path& staging, bool nested) {
  if (auto dir = ensure_sidecar_dir(source); !dir) return fail(dir.error());
  CopiedFolder copied{source, relative_to(source, folder), {}};
  fs::path dest = copy_destination(staging, copied.relative, nested);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(os_error_text(ec));
  auto files = collect_record_files(source);
  if (!files) return fail(files.error());
  for (const fs::path& f : *files) {
    if (auto done = copy_file_exclusive(f, dest / f.filename()); !done) return fail(done.error().text);
    copied.names.push_back(f.filename().native());
  }
  return copied;
}

// The system refuses paths of PATH_MAX bytes or more: a record whose copy
// would lie that deep in the staging folder is refused before anything is
// written, not halfway through.
Status check_copy_paths(const fs::path& folder, const fs::path& staging, bool nested,
                        const std::vector<std::pair<fs::path, std::vector<fs::path>>>& sources) {
  for (const auto& [source, files] : sources) {
    fs::path dest = copy_destination(staging, relative_to(source, folder), nested);
    for (const fs::path& f : files) {
      if ((dest / f.filename()).native().size() >= PATH_MAX) return fail(std::string(kPathTooLong) + path_text(source));
    }
  }
  return ok();
}

Status write_manifest(const fs::path& staging, const std::vector<std::string>& folders) {
  std::string text = backup_manifest_text(folders);
  int fd = ::open((staging / kBackupManifestName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_fail(errno);
  auto written = write_all(fd, text);
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (close_err) return os_fail(close_err);
  return ok();
}

// Moves the finished backup into place under the first free name: the
// stamped name, then "_2" to "_100". The rename refuses to replace anything,
// so two backups started in the same second both land.
Result<fs::path> publish_backup(const fs::path& folder, const fs::path& staging, const std::string& base) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    fs::path candidate = folder / (n == 1 ? base : base + "_" + std::to_string(n));
    if (exists_following_links(candidate)) continue;
    int err = rename_no_replace(staging, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return os_fail(err);
  }
  return fail(std::string(kNoFreeName));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether text begins with a stamp "%Y%m%d_%H%M%S": eight ASCII digits, "_",
// six ASCII digits.
bool starts_with_stamp(std::string_view text) {
  if (text.size() < 15 || text[8] != '_') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !is_digit(text[i])) return false;
  }
  return true;
}

// The hidden folder a backup is built in: ".<base>.<pid>-<16 hex>.staging".
// The process id says whose it is, so the next run can tell a leftover of a
// killed process from a backup being written this moment.
std::string staging_name(const std::string& base) {
  return "." + base + "." + std::to_string(::getpid()) + "-" + random_hex() + std::string(kStagingSuffix);
}

struct StagingName {
  std::optional<pid_t> owner;  // none in the names of earlier releases
};

// Our staging names exactly: ".tarvilo.backup_<stamp>.<pid>-<16 hex>.staging",
// and the ".tarvilo.backup_<stamp>.<16 hex>.staging" of earlier releases.
std::optional<StagingName> parse_staging_name(std::string_view name) {
  const std::string prefix = "." + std::string(kBackupPrefix);
  if (!name.starts_with(prefix) || !name.ends_with(kStagingSuffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kStagingSuffix.size());
  if (!starts_with_stamp(middle) || middle.size() < 32 || middle[15] != '.') return std::nullopt;
  std::string_view random = middle.substr(middle.size() - 16);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  std::string_view owner = middle.substr(16, middle.size() - 32);
  if (owner.empty()) return StagingName{};
  if (owner.size() < 2 || owner.size() > 11 || !owner.ends_with('-') || owner.front() == '0') return std::nullopt;
  owner.remove_suffix(1);
  long long pid = 0;
  for (char c : owner) {
    if (!is_digit(c)) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid > INT32_MAX) return std::nullopt;
  return StagingName{static_cast<pid_t>(pid)};
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A staging folder is left over when the process that wrote it is gone, or,
// whoever's it says it is (a process id may be reused), when nothing changed
// in it for an hour; one of this process is never touched.
bool is_left_over(const StagingName& staging, const struct stat& st) {
  if (staging.owner == ::getpid()) return false;
  if (staging.owner && process_is_gone(*staging.owner)) return true;
  return std::time(nullptr) - st.st_mtim.tv_sec >= kStaleStagingSeconds;
}

// Leftovers of backups whose process was killed while it wrote them.
void remove_stale_staging(const fs::path& folder) {
  auto entries = read_entries(folder, false);
  if (!entries) return;
  for (const Entry& e : *entries) {
    auto staging = parse_staging_name(e.name);
    if (!staging) continue;
    struct stat st {};
    fs::path p = folder / e.name;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_left_over(*staging, st)) continue;
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

std::string backup_timestamp(std::string_view name) {
  std::string_view rest = name.starts_with(kBackupPrefix) ? name.substr(kBackupPrefix.size())
                                                          : name.substr(kLegacyBackupPrefix.size());
  if (!starts_with_stamp(rest)) return std::string(name);
  std::string out;
  out.append(rest.substr(0, 4)).append("-").append(rest.substr(4, 2)).append("-").append(rest.substr(6, 2));
  out.append(" ").append(rest.substr(9, 2)).append(":").append(rest.substr(11, 2)).append(":").append(rest.substr(13, 2));
  return out;
}

struct BackupContent {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t folders = 0;
  bool nested = false;
};

// Where a backup holds the files of one folder: the backup itself when flat,
// "data/<relative>/tarvilo" for a manifest entry when nested.
Result<fs::path> backup_place(const fs::path& backup, bool nested, std::string_view rel) {
  if (!nested) return backup;
  auto dir = resolve_backup_folder(backup / "data", rel);
  if (!dir) return fail(dir.error());
  return *dir / kDataFolderName;
}

// The places of a backup that hold its files, in its order.
Result<std::vector<fs::path>> backup_places(const fs::path& backup, const std::optional<std::vector<std::string>>& rel) {
  std::vector<fs::path> places;
  for (const std::string& r : rel.value_or(std::vector<std::string>{""})) {
    auto place = backup_place(backup, rel.has_value(), r);
    if (!place) return fail(place.error());
    places.push_back(std::move(*place));
  }
  return places;
}

Result<BackupContent> backup_content(const fs::path& backup) {
  auto rel = read_backup_manifest(backup);
  if (!rel) return fail(rel.error());
  auto places = backup_places(backup, *rel);
  if (!places) return fail(places.error());
  BackupContent c;
  c.nested = rel->has_value();
  c.folders = places->size();
  for (const fs::path& place : *places) {
    auto files = list_record_files(place);
    if (!files) return fail(files.error());
    if (files->empty()) return fail(std::string(kBackupEmpty));
    for (const fs::path& f : *files) {
      struct stat st {};
      if (::stat(f.c_str(), &st) != 0) return os_fail(errno);
      c.files += 1;
      c.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return c;
}

Json backup_info(const fs::path& folder, const std::string& raw_name) {
  std::string name = lossy_utf8(raw_name);
  Json info = Json::object();
  info["path"] = path_text(folder / raw_name);
  info["name"] = name;
  info["timestamp"] = backup_timestamp(name);
  auto content = backup_content(folder / raw_name);
  BackupContent c = content ? *content : BackupContent{};
  info["fileCount"] = c.files;
  info["sizeBytes"] = c.bytes;
  info["folderCount"] = c.folders;
  info["includeSubfolders"] = c.nested;
  info["error"] = content ? Json(nullptr) : Json(content.error());
  return info;
}

// A path on the way into a backup or a restored range must be a real folder
// when it exists at all.
Status check_real_folder_if_present(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail(std::string(kBadTarget));
  return ok();
}

struct RestoreItem {
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
};

Result<RestoreItem> load_restore_item(const fs::path& folder, const fs::path& backup, bool nested,
                                      const std::string& rel) {
  RestoreItem item;
  auto target = resolve_backup_folder(folder, rel);
  if (!target) return fail(target.error());
  item.folder = *target;
  // The range's current edit data must be readable and free of links.
  if (auto current = collect_record_files(item.folder); !current) return fail(current.error());
  auto place = backup_place(backup, nested, rel);
  if (!place) return fail(place.error());
  if (!is_directory_following_links(*place)) return fail(std::string(kBackupPlaceMissing));
  auto files = list_record_files(*place);
  if (!files) return fail(files.error());
  for (const fs::path& f : *files) {
    auto bytes = read_file(f);
    if (!bytes) return fail(bytes.error());
    item.files.emplace_back(f.filename().native(), std::move(*bytes));
  }
  if (item.files.empty()) return fail(std::string(kBackupEmpty));
  return item;
}

// Flushes the volume that holds dir, unless `flushed` already lists it. A
// folder that is not there has nothing to flush.
Status flush_volume_of(const fs::path& dir, std::set<dev_t>& flushed) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ok();
  struct stat st {};
  int rc = ::fstat(fd, &st) != 0 || !flushed.insert(st.st_dev).second ? 0 : ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_fail(err);
  return ok();
}

// The restore's first change to the folder: the edit data it is about to
// replace, saved as an ordinary backup (checked to read back, see
// make_backup) and on the device before anything else is touched.
Status save_before_restore(const fs::path& folder, bool nested) {
  auto counts = count_backup_sources(folder, nested);
  if (!counts) return fail(counts.error());
  if (counts->files == 0) return ok();
  if (auto safety = make_backup(folder, nested); !safety) return fail(std::string(kSafetyBackupFailed) + safety.error());
  std::set<dev_t> flushed;
  if (auto st = flush_volume_of(folder, flushed); !st) return fail(std::string(kSafetyBackupFailed) + st.error());
  return ok();
}

// Each record lands whole, replacing the one it restores (temporary and
// rename), so a photo has its old record or its restored one at every
// instant. The flush comes once per volume at the end of the restore.
Status write_restore_item(const RestoreItem& item) {
  std::error_code ec;
  fs::create_directories(item.folder, ec);
  if (ec) return fail(os_error_text(ec));
  auto data = ensure_sidecar_dir(item.folder);
  if (!data) return fail(data.error());
  for (const auto& [name, bytes] : item.files) {
    if (auto st = write_file_atomic(*data / name, bytes, AtomicWriteOptions{.flush = false, .mtime = {}}); !st) return st;
  }
  return ok();
}

// After the restored records are in place: removes the record files of
// `folder` that the backup does not hold, and every one left in the legacy
// data folder (the restored ones went into the current one).
Status remove_records_not_restored(const fs::path& folder, const std::vector<RestoreItem>& plan) {
  auto item = std::find_if(plan.begin(), plan.end(), [&](const RestoreItem& i) { return i.folder == folder; });
  std::set<std::string> kept;
  if (item != plan.end()) {
    for (const auto& file : item->files) kept.insert(file.first);
  }
  for (std::string_view data : {kDataFolderName, kLegacyDataFolderName}) {
    auto files = list_record_files(folder / data);
    if (!files) return fail(files.error());
    for (const fs::path& f : *files) {
      if (data == kDataFolderName && kept.contains(f.filename().native())) continue;
      if (::unlink(f.c_str()) != 0) return os_fail(errno);
    }
  }
  return ok();
}

Status flush_restored(const std::vector<fs::path>& folders) {
  std::set<dev_t> flushed;
  for (const fs::path& f : folders) TRY_STATUS(flush_volume_of(f / kDataFolderName, flushed));
  return ok();
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return q == p; });
}

std::set<std::string> file_names(const std::vector<fs::path>& files) {
  std::set<std::string> out;
  for (const fs::path& f : files) out.insert(f.filename().native());
  return out;
}

// The last component of a path as delete_backup judges it: a trailing "/"
// names the same folder.
fs::path without_trailing_slashes(const fs::path& p) {
  std::string text = p.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool is_backup_folder_name(std::string_view name) {
  return name.starts_with(kBackupPrefix) || name.starts_with(kLegacyBackupPrefix);
}

bool is_skipped_folder_name(std::string_view name) {
  return name.starts_with(".") || name == kDataFolderName || name == kLegacyDataFolderName ||
         is_backup_folder_name(name);
}

Result<std::vector<fs::path>> list_record_files(const fs::path& data_dir) {
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return os_fail(errno);
  }
  if (S_ISLNK(st.st_mode)) return fail(std::string(kLinkedDataFolder) + path_text(data_dir));
  std::vector<fs::path> out;
  auto visited = for_each_entry(data_dir, [](int err) { return os_error_text(err); },
                                [&](DIR* d, const dirent* e) -> Status {
                                  if (!is_record_file_name(e->d_name)) return ok();
                                  auto type = entry_type(d, e);
                                  if (!type) return fail(type.error());
                                  if (*type == DT_LNK) return fail(std::string(kLinkedRecord));
                                  if (*type == DT_REG) out.push_back(data_dir / e->d_name);
                                  return ok();
                                });
  if (!visited) return fail(visited.error());
  return out;
}

Result<std::vector<fs::path>> collect_record_files(const fs::path& photo_dir) {
  std::map<std::string, fs::path> by_name;
  for (std::string_view data : {kLegacyDataFolderName, kDataFolderName}) {
    auto files = list_record_files(photo_dir / data);
    if (!files) return fail(files.error());
    for (fs::path& f : *files) by_name[f.filename().native()] = std::move(f);
  }
  std::vector<fs::path> out;
  out.reserve(by_name.size());
  for (auto& [name, path] : by_name) out.push_back(std::move(path));
  return out;
}

Result<std::vector<fs::path>> collect_backup_folders(const fs::path& folder, bool include_subfolders) {
  std::vector<fs::path> out{folder};
  if (!include_subfolders) return out;
  out.clear();
  // Pre-order, depth first, each folder's entries in listing order.
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    out.push_back(dir);
    std::vector<fs::path> children;
    auto visited = for_each_entry(dir, [&](int err) { return io_error_for(dir, err); },
                                  [&](DIR* d, const dirent* e) -> Status {
                                    if (is_skipped_folder_name(lossy_utf8(e->d_name))) return ok();
                                    auto type = entry_type(d, e);
                                    if (!type) return fail(io_error_for(dir / e->d_name, errno ? errno : EIO));
                                    if (*type == DT_DIR) children.push_back(dir / e->d_name);
                                    return ok();
                                  });
    if (!visited) return fail(visited.error());
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  return out;
}

Result<fs::path> resolve_backup_folder(const fs::path& base, std::string_view relative) {
  auto names = manifest_entry_names(relative);
  if (!names) return fail(names.error());
  fs::path p = base;
  TRY_STATUS(check_real_folder_if_present(p));
  for (const std::string& name : *names) {
    p /= fs::path(name);
    TRY_STATUS(check_real_folder_if_present(p));
  }
  return p;
}

Result<std::optional<std::vector<std::string>>> read_backup_manifest(const fs::path& backup) {
  fs::path manifest = backup / kBackupManifestName;
  if (!exists_following_links(manifest)) {
    if (exists_following_links(backup / "data")) return fail(std::string(kManifestMissing));
    return std::optional<std::vector<std::string>>{};
  }
  struct stat st {};
  if (::lstat(manifest.c_str(), &st) != 0) return os_fail(errno);
  if (S_ISLNK(st.st_mode)) return fail(std::string(kManifestLinked));
  auto text = read_file(manifest);
  if (!text) return fail(text.error());
  auto parsed = parse_backup_manifest(*text);
  if (!parsed) return fail(std::string(kManifestInvalid) + parsed.error());
  if (parsed->version != 1 || parsed->folders.empty()) return fail(std::string(kManifestUnsupported));
  for (const std::string& rel : parsed->folders) {
    if (auto p = resolve_backup_folder(backup / "data", rel); !p) return fail(p.error());
  }
  return std::optional<std::vector<std::string>>(std::move(parsed->folders));
}

Status check_backup_restores(const fs::path& folder, const fs::path& backup, bool nested,
                             const std::vector<CopiedFolder>& copied) {
  auto manifest = read_backup_manifest(backup);
  if (!manifest) return fail(manifest.error());
  if (manifest->has_value() != nested) return fail(std::string(kDoesNotReadBack));
  std::vector<std::string> entries = manifest->value_or(std::vector<std::string>{""});
  if (entries.size() != copied.size()) return fail(std::string(kDoesNotReadBack));
  for (size_t i = 0; i < entries.size(); ++i) {
    // The entry names the folder it came from. Whether the path to it is
    // made of real folders is the restore's own check, on the day it runs.
    auto names = manifest_entry_names(entries[i]);
    if (!names) return fail(names.error());
    fs::path target = folder;
    for (const std::string& name : *names) target /= name;
    if (target != copied[i].source) return fail(std::string(kDoesNotReadBack));
    auto place = backup_place(backup, nested, entries[i]);
    if (!place) return fail(place.error());
    auto files = list_record_files(*place);
    if (!files) return fail(files.error());
    if (file_names(*files) != std::set<std::string>(copied[i].names.begin(), copied[i].names.end())) {
      return fail(std::string(kDoesNotReadBack));
    }
  }
  return ok();
}

Result<std::string> make_backup(const fs::path& folder, bool include_subfolders) {
  auto folders = collect_backup_folders(folder, include_subfolders);
  if (!folders) return fail(folders.error());
  std::vector<std::pair<fs::path, std::vector<fs::path>>> sources;
  for (const fs::path& f : *folders) {
    auto files = collect_record_files(f);
    if (!files) return fail(files.error());
    if (!files->empty()) sources.emplace_back(f, std::move(*files));
  }
  if (sources.empty()) return fail(std::string(kNoSources));
  remove_stale_staging(folder);
  std::string base = std::string(kBackupPrefix) + local_stamp();
  // Built under a hidden name and renamed into place when complete: a failed
  // or interrupted backup never shows up as a backup.
  fs::path staging = folder / staging_name(base);
  TRY_STATUS(check_copy_paths(folder, staging, include_subfolders, sources));
  if (::mkdir(staging.c_str(), 0777) != 0) return os_fail(errno);
  auto abandon = [&](std::string error) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return fail(std::move(error));
  };
  std::vector<CopiedFolder> copied;
  std::vector<std::string> entries;
  for (const auto& source : sources) {
    auto done = copy_source(folder, source.first, staging, include_subfolders);
    if (!done) return abandon(done.error());
    entries.push_back(manifest_entry(done->relative));
    copied.push_back(std::move(*done));
  }
  if (include_subfolders) {
    if (auto st = write_manifest(staging, entries); !st) return abandon(st.error());
  }
  // A backup that would not restore what it copied is never published.
  if (auto st = check_backup_restores(folder, staging, include_subfolders, copied); !st) return abandon(st.error());
  auto published = publish_backup(folder, staging, base);
  if (!published) return abandon(published.error());
  return path_text(*published);
}

Result<BackupCounts> count_backup_sources(const fs::path& folder, bool include_subfolders) {
  auto folders = collect_backup_folders(folder, include_subfolders);
  if (!folders) return fail(folders.error());
  BackupCounts counts;
  for (const fs::path& f : *folders) {
    auto files = collect_record_files(f);
    if (!files) return fail(files.error());
    counts.files += files->size();
    if (!files->empty()) counts.folders += 1;
  }
  return counts;
}

Result<Json> list_backups(const fs::path& folder) {
  auto entries = read_entries(folder, true);
  if (!entries) return fail(entries.error());
  std::vector<Json> infos;
  for (const Entry& e : *entries) {
    if (e.type != DT_DIR || !is_backup_folder_name(lossy_utf8(e.name))) continue;
    infos.push_back(backup_info(folder, e.name));
  }
  std::stable_sort(infos.begin(), infos.end(), [](const Json& a, const Json& b) {
    const auto& ta = a["timestamp"].get_ref<const std::string&>();
    const auto& tb = b["timestamp"].get_ref<const std::string&>();
    if (ta != tb) return ta > tb;
    return a["name"].get_ref<const std::string&>() > b["name"].get_ref<const std::string&>();
  });
  Json out = Json::array();
  for (Json& info : infos) out.push_back(std::move(info));
  return out;
}

std::shared_mutex& records_restore_mutex() {
  static std::shared_mutex m;
  return m;
}

Status restore_backup(const fs::path& folder, const fs::path& backup) {
  remove_stale_staging(folder);
  if (!is_directory_following_links(backup)) return fail(std::string(kBackupMissing));
  auto manifest = read_backup_manifest(backup);
  if (!manifest) return fail(manifest.error());
  bool nested = manifest->has_value();
  std::vector<std::string> relatives = nested ? **manifest : std::vector<std::string>{""};
  // Everything is checked and loaded before anything changes.
  std::vector<RestoreItem> plan;
  for (const std::string& rel : relatives) {
    auto item = load_restore_item(folder, backup, nested, rel);
    if (!item) return fail(item.error());
    plan.push_back(std::move(*item));
  }
  auto range = collect_backup_folders(folder, nested);
  if (!range) return fail(range.error());
  for (const RestoreItem& item : plan) {
    if (!contains_path(*range, item.folder)) range->push_back(item.folder);
  }
  std::unique_lock exclusive(records_restore_mutex());
  TRY_STATUS(save_before_restore(folder, nested));
  // Restored records replace the old ones first; only then do the records
  // that the backup does not hold go. A kill at any moment leaves each photo
  // its old record or its restored one, never neither.
  for (const RestoreItem& item : plan) TRY_STATUS(write_restore_item(item));
  for (const fs::path& dir : *range) TRY_STATUS(remove_records_not_restored(dir, plan));
  return flush_restored(*range);
}

Status delete_backup(const fs::path& backup) {
  // "<folder>/tarvilo.backup_x/" names the folder itself; it is removed
  // under its name without the slash, which would otherwise follow a link.
  fs::path path = without_trailing_slashes(backup);
  const std::string raw = path.filename().native();
  if (raw.empty() || raw == "." || raw == ".." || !utf8::is_valid(raw) || !is_backup_folder_name(raw)) {
    return fail(std::string(kNotBackupFolder));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(os_error_text(ec));
  return ok();
}

}  // namespace tarvilo
