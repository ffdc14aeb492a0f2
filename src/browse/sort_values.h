// The per-image stage of a listing: the sort values each key needs, with
// capture times through the capture-time cache.
#pragma once
#include <functional>
#include <vector>

#include "browse/listing.h"
#include "browse/scanner.h"
#include "browse/taken_at_cache.h"

namespace tarvilo::browse {

// Sets modified (modifiedAt, takenAt) and taken_at (takenAt) of every image
// in place, on the data-parallel pool. Images whose turn comes after the
// flag is raised are left as they are. `image_done` runs after each image
// that was handled (browse counts and reports them). Fails only on a lock
// left poisoned by a failed task.
Status read_taken_at_cached(std::vector<ImageEntry>& images, SortKey key, const StampMap& stamps,
                            const TakenAtCache& cache, const CancelFlag& cancel,
                            const std::function<void()>& image_done = {});

}  // namespace tarvilo::browse
