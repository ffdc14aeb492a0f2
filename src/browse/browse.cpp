#include "browse/browse.h"

#include <oneapi/tbb/parallel_sort.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "browse/sort_values.h"
#include "browse/texts.h"
#include "core/parallel.h"
#include "records/sidecar_store.h"

namespace tarvilo::browse {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::milliseconds(100);

// A report or early listing that cannot be sent is dropped: the listing
// itself is what the window waits for.
void send_dropping_failure(const Channel& channel, const Json& message) noexcept {
  try {
    channel.send(message);
  } catch (...) {
  }
}

void emit_scan_progress(const Channel& channel, const ScanProgress& p) {
  send_dropping_failure(channel, progress_to_json(p));
}

// The scan's subfolders and stamps sorted, and the fingerprint over them.
std::string order_and_fingerprint(ScanResult& scan) {
  sort_texts(scan.subdirs);
  sort_stamps(scan.stamps);
  return listing_fingerprint(scan.stamps, scan.subdirs);
}

DirectoryListing make_listing(const ListingRequest& request, const std::vector<ImageEntry>& images,
                              const std::vector<std::string>& subdirs, const std::string& fingerprint) {
  DirectoryListing listing;
  listing.dir = request.path;
  listing.parent = parent_text(request.path);
  listing.subdirs = subdirs;
  listing.images.reserve(images.size());
  for (const ImageEntry& img : images) listing.images.push_back(img.path);
  listing.fingerprint = fingerprint;
  return listing;
}

// The listing in name order as JSON. Only pointers are sorted and each path
// is copied once, into the JSON: a copy of every entry cost as much as the
// rest of a warm listing.
Json early_listing_json(const ListingRequest& request, const std::vector<ImageEntry>& images,
                        const std::vector<std::string>& subdirs, const std::string& fingerprint) {
  std::vector<const ImageEntry*> order(images.size());
  for (size_t i = 0; i < images.size(); ++i) order[i] = &images[i];
  process_arena().execute([&] {
    tbb::parallel_sort(order.begin(), order.end(), [](const ImageEntry* a, const ImageEntry* b) {
      return compare_images(SortKey::FileName, SortDirection::Asc, *a, *b);
    });
  });
  Json paths = Json::array();
  paths.get_ref<Json::array_t&>().reserve(order.size());
  for (const ImageEntry* img : order) paths.push_back(img->path);
  Json j = listing_to_json(make_listing(request, {}, subdirs, fingerprint));
  j["images"] = std::move(paths);
  return j;
}

// Per-image stage reports. Each image counts itself with one atomic step;
// only when a report is due does a thread take the lock, and then only if no
// other is reporting (the last image always reports). Under the lock the
// count sent only grows, so reports leave in order and completed never
// decreases.
class StageReporter {
 public:
  StageReporter(const Channel& channel, std::string stage, uint64_t total)
      : channel_(channel), stage_(std::move(stage)), total_(total), last_ns_(now_ns()) {}
  void image_done() {
    const uint64_t n = completed_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == total_) {
      std::lock_guard lock(mutex_);
      send(total_);
      return;
    }
    const int64_t now = now_ns();
    if (now - last_ns_.load(std::memory_order_relaxed) < kIntervalNs) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || now - last_ns_.load(std::memory_order_relaxed) < kIntervalNs) return;
    // The last image reports the total itself.
    const uint64_t count = completed_.load(std::memory_order_relaxed);
    if (count < total_) send(count);
  }

 private:
  static constexpr int64_t kIntervalNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kReportInterval).count();
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  // Under mutex_.
  void send(uint64_t count) {
    if (count <= sent_) return;
    emit_scan_progress(channel_, {stage_, count, total_});
    sent_ = count;
    last_ns_.store(now_ns(), std::memory_order_relaxed);
  }

  const Channel& channel_;
  std::string stage_;
  uint64_t total_;
  std::atomic<uint64_t> completed_{0};
  std::atomic<int64_t> last_ns_;
  std::mutex mutex_;
  uint64_t sent_ = 0;  // under mutex_
};

}  // namespace

Json progress_to_json(const ScanProgress& p) {
  Json j = Json::object();
  j["stage"] = p.stage;
  j["completed"] = p.completed;
  j["total"] = p.total ? Json(*p.total) : Json(nullptr);
  return j;
}

Result<DirectoryListing> browse_directory_task(const ListingRequest& request, bool initial_display,
                                               const Channel& on_progress, const Channel& on_initial,
                                               const TakenAtCache& cache, const CancelFlag& cancel) {
  TRY_STATUS(check_cancelled(cancel));
  if (!is_directory_following_links(request.path)) return fail(std::string(texts::kNotADirectory) + request.path);
  remove_stale_record_temporaries_later(request.path);

  auto last_report = Clock::now();
  emit_scan_progress(on_progress, {"scan", 0, std::nullopt});
  // A single large folder yields no report until it has been read whole:
  // the walk reports between folders only.
  auto after_folder = [&](uint64_t entries) {
    const auto now = Clock::now();
    if (now - last_report < kReportInterval) return;
    emit_scan_progress(on_progress, {"scan", entries, std::nullopt});
    last_report = now;
  };
  auto scan = scan_directory(request.path, request.include_subfolders, cancel, after_folder);
  if (!scan) return fail(std::move(scan).error());

  const std::string fingerprint = order_and_fingerprint(*scan);
  const StampMap stamps = stamp_map(scan->stamps);
  std::vector<ImageEntry>& images = scan->images;

  if (initial_display && request.key == SortKey::TakenAt) {
    // Name order needs no file access, so the window fills at once while
    // the capture dates are still being read.
    Json early = early_listing_json(request, images, scan->subdirs, fingerprint);
    TRY_STATUS(check_cancelled(cancel));
    send_dropping_failure(on_initial, early);
  }

  const uint64_t total = images.size();
  std::string stage = request.key == SortKey::TakenAt ? "takenAt" : "metadata";
  emit_scan_progress(on_progress, {stage, 0, total});
  StageReporter reporter(on_progress, std::move(stage), total);
  TRY_STATUS(read_taken_at_cached(images, request.key, stamps, cache, cancel, [&] { reporter.image_done(); }));

  TRY_STATUS(check_cancelled(cancel));
  emit_scan_progress(on_progress, {"sort", 0, std::nullopt});
  sort_images(images, request.key, request.direction);
  TRY_STATUS(check_cancelled(cancel));

  if (request.key == SortKey::TakenAt) write_taken_at_cache(cache);
  return make_listing(request, images, scan->subdirs, fingerprint);
}

Result<DirectoryListing> listing_or_failure(const std::function<Result<DirectoryListing>()>& work) {
  try {
    return work();
  } catch (...) {
    return fail(std::string(texts::kListingFailed));
  }
}

Result<std::optional<DirectoryListing>> refresh_directory_task(const ListingRequest& request,
                                                               std::string_view fingerprint,
                                                               const TakenAtCache& cache) {
  // Nothing raises this flag: a refresh is never cancelled.
  const CancelFlag cancel = new_cancel_flag();
  auto scan = scan_directory(request.path, request.include_subfolders, cancel);
  if (!scan) return fail(std::move(scan).error());
  const std::string current = order_and_fingerprint(*scan);
  // The cheap path of a poll every few seconds: no capture time, no sort, no write.
  if (current == fingerprint) return std::optional<DirectoryListing>{};

  const StampMap stamps = stamp_map(scan->stamps);
  TRY_STATUS(read_taken_at_cached(scan->images, request.key, stamps, cache, cancel));
  sort_images(scan->images, request.key, request.direction);
  if (request.key == SortKey::TakenAt) write_taken_at_cache(cache);
  return std::optional<DirectoryListing>(make_listing(request, scan->images, scan->subdirs, current));
}

}  // namespace tarvilo::browse
