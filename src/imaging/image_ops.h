// Whole-picture operations of the thumbnail path, for every layout the
// codecs answer (1 to 4 channels, 8 or 16 bits).
#pragma once
#include <cstdint>

#include "imaging/codecs/image.h"

namespace tarvilo {

// Fits the picture into box x box when its longer side exceeds box (never
// enlarges): sides max(round(side * r), 1) with r = min(box / w, box / h),
// each target pixel the average of the source area it covers.
codecs::Image fit_within(const codecs::Image& image, uint32_t box);
// A quick reduction by a whole factor: each pixel the mean of a k x k block
// (the blocks at the right and bottom edges may be narrower). Brings a large
// picture near a target before resize_area, as DCT scaling does for JPEGs.
codecs::Image shrink_by(const codecs::Image& image, uint32_t k);
// The area-averaging reduction to an exact size.
codecs::Image resize_area(const codecs::Image& image, uint32_t width, uint32_t height);
// Turns the picture upright for an EXIF orientation (2..8; others: as is).
// Tiled, rows of tiles spread over the process arena on large pictures.
codecs::Image apply_orientation(codecs::Image image, uint32_t orientation);
// The one orientation that does what `orientation` does followed by a
// clockwise turn of `degrees` (90, 180 or 270 modulo 360, negatives
// included; other angles do not turn, as in the edit renderer). Turning by the answer once gives the
// same pixels as the two turns in a row.
uint32_t orientation_then_clockwise(uint32_t orientation, int32_t degrees);

}  // namespace tarvilo
