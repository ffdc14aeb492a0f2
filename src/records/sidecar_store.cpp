/*
 * Finds, reads and writes a photo's record file, and hands out one mutex per record so that
 * writers of the same photo take turns. Record paths come from the photo's path with trailing
 * separators removed. Records are normalised both after reading and before writing. Reading takes
 * no lock itself, so a read-modify-write sequence must hold a RecordLock throughout.
 */
#include "records/sidecar_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/blocking_pool.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "records/data_folder.h"
#include "records/jpeg_segments.h"
#include "records/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// The photo's own path without trailing separators: "/a/b.jpg/" still names
// b.jpg in /a, as a photo path's last component does everywhere else.
fs::path trimmed(const fs::path& photo) {
  // The root "/" has no relative part and is its own parent, so without the second test the loop
  // would never end.
  fs::path p = photo;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The folder that holds the photo; "." for a path without one (a bare file
// name, or a root path, which has no parent).
fs::path photo_folder(const fs::path& photo) {
  fs::path p = trimmed(photo);
  if (!p.has_relative_path()) return ".";
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Keeps the photo's extension, so b.jpg and b.png in one folder get separate records.
std::string record_name(const fs::path& photo) { return trimmed(photo).filename().native() + ".json"; }

struct LockTable {
  std::mutex mutex;
  // Weak, so the table keeps no mutex alive; only the RecordLocks holding or awaiting it do.
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

}  // namespace

RecordLock::RecordLock(const fs::path& photo) : key_(sidecar_path(photo).lexically_normal().native()) {
  LockTable& t = lock_table();
  {
    std::lock_guard g(t.mutex);
    auto& slot = t.locks[key_];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
  }
  // Locked after the table's mutex is released, so that waiting for one photo does not hold up
  // locks on others.
  mutex_->lock();
}

RecordLock::~RecordLock() {
  mutex_->unlock();
  LockTable& t = lock_table();
  std::lock_guard g(t.mutex);
  // Dropped under the table's mutex, so no constructor can pick it up between here and the
  // expired() test. A waiting thread already owns a share, which keeps the entry in place.
  mutex_.reset();
  auto it = t.locks.find(key_);
  if (it != t.locks.end() && it->second.expired()) t.locks.erase(it);
}

fs::path sidecar_path(const fs::path& photo) {
  return photo_folder(photo) / kDataFolderName / record_name(photo);
}

Result<std::optional<Sidecar>> read_sidecar(const fs::path& photo) {
  fs::path file = sidecar_data_path(photo_folder(photo), record_name(photo));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::optional<Sidecar>{};
  auto text = read_file(file);
  if (!text) return fail(text.error());
  auto record = sidecar_from_text(*text);
  if (!record) return fail(record.error());
  return std::optional<Sidecar>(normalize_sidecar(std::move(*record)));
}

Status write_sidecar_locked(const fs::path& photo, const Sidecar& record) {
  struct stat st {};
  // stat follows links: a link to a regular file passes, a folder is refused.
  if (::stat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(texts::kImageNotFound) + path_text(photo));
  auto dir = ensure_sidecar_dir(photo_folder(photo));
  if (!dir) return fail(dir.error());
  fs::path target = sidecar_path(photo);
  std::string text = sidecar_to_pretty_json(normalize_sidecar(record));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  // A unique temporary per write (not "<record>.tmp"): two writers can never
  // truncate each other's half-written file and rename it into place.
  return write_file_atomic(target, text,
                           AtomicWriteOptions{.flush = true, .mtime = {}, .temp_extension = kRecordTempExtension, .remove_stale = true});
}

void remove_stale_record_temporaries(const fs::path& dir, int min_age_seconds) {
  (void)remove_stale_temporaries(dir / kDataFolderName, {}, kRecordTempExtension, min_age_seconds);
  (void)remove_stale_temporaries(dir, {}, kJpegTempExtension, min_age_seconds);
}

void remove_stale_record_temporaries_later(const fs::path& dir) {
  spawn_blocking([dir] { remove_stale_record_temporaries(dir); });
}

Status write_sidecar(const fs::path& photo, const Sidecar& record) {
  // The mutex is not recursive: a thread already holding this photo's RecordLock would block
  // itself here, and calls write_sidecar_locked instead.
  RecordLock lock(photo);
  return write_sidecar_locked(photo, record);
}

}  // namespace tarvilo
