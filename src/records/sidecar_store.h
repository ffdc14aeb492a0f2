// One record file per photo in the data folder of the photo's folder:
// "<folder>/tarvilo/<file name with extension>.json", pretty JSON.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/atomic_file.h"
#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

// The extension of a record file's temporary.
inline constexpr std::string_view kRecordTempExtension = "tmp";

// The record file of a photo in the current data folder; path arithmetic only.
std::filesystem::path sidecar_path(const std::filesystem::path& photo);

// The stored record, normalised (the current data folder's file, else the
// legacy one); nullopt when the photo has none; an error text when a file is
// there but cannot be read or parsed.
Result<std::optional<Sidecar>> read_sidecar(const std::filesystem::path& photo);

// Writes a normalised copy of `record` through a unique temporary that is
// flushed and renamed over the record file. Writes of one record are
// serialised (see RecordLock), so the last writer's record is the one left.
Status write_sidecar(const std::filesystem::path& photo, const Sidecar& record);

// Serialises whole read-modify-write sequences on one photo's record (a save
// reads the stored record to decide whether the JPEG mirror runs; two saves
// interleaved could leave the photo's XMP disagreeing with its record).
// Locks are per record path, created on demand and dropped when unused.
class RecordLock {
 public:
  explicit RecordLock(const std::filesystem::path& photo);
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
};

// Removes what runs killed while writing left in photo folder `dir`: stale
// temporaries of record files in its data folder and of rewritten JPEGs
// beside the photos (each write also removes its own target's).
void remove_stale_record_temporaries(const std::filesystem::path& dir,
                                     int min_age_seconds = kStaleTemporarySeconds);

// The same on the pool for blocking work, so that browsing does not wait.
void remove_stale_record_temporaries_later(const std::filesystem::path& dir);

// write_sidecar for a caller that already holds the photo's RecordLock.
Status write_sidecar_locked(const std::filesystem::path& photo, const Sidecar& record);

}  // namespace tarvilo
