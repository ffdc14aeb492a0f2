// The two folder commands' blocking work: browsing (progress, early listing,
// cancellation) and refreshing (null while the fingerprint is unchanged).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "commands/command.h"
#include "browse/listing.h"
#include "browse/taken_at_cache.h"

namespace tarvilo::browse {

// One progress report: {"stage", "completed", "total"}, total null when none.
struct ScanProgress {
  std::string stage;
  uint64_t completed = 0;
  std::optional<uint64_t> total;
};
Json progress_to_json(const ScanProgress& p);

struct ListingRequest {
  std::string path;  // exactly as received: it becomes the listing's dir
  SortKey key = SortKey::FileName;
  SortDirection direction = SortDirection::Asc;
  bool include_subfolders = false;
};

// Progress goes to on_progress at most every 100 ms per stage (besides the
// fixed reports); with initial_display and key takenAt the listing in name
// order goes to on_initial before capture times are read.
Result<DirectoryListing> browse_directory_task(const ListingRequest& request, bool initial_display,
                                               const Channel& on_progress, const Channel& on_initial,
                                               const TakenAtCache& cache, const CancelFlag& cancel);

// Runs a browse's blocking work. A failure of the work itself (an exception
// from deep inside, such as an allocation failure) answers the browse's own
// "no listing" text, which the front-end shows, rather than a library's words.
Result<DirectoryListing> listing_or_failure(const std::function<Result<DirectoryListing>()>& work);

// Null (nullopt) while the folder's fingerprint equals `fingerprint`; then
// nothing is read beyond the scan and nothing is written.
Result<std::optional<DirectoryListing>> refresh_directory_task(const ListingRequest& request,
                                                               std::string_view fingerprint,
                                                               const TakenAtCache& cache);

}  // namespace tarvilo::browse
