// Display-size pictures for the preview. WebKitGTK paints in software: a
// 24-megapixel photo drawn into a view of a megapixel or two is decoded and
// smoothed down on every repaint. Here a JPEG is decoded with libjpeg's DCT
// scaling at the smallest scale that still covers the view, reduced to the
// exact size the view fits it into, turned upright for its EXIF orientation
// and answered as a small JPEG; the page then draws it pixel for pixel.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

struct DisplayPicture {
  std::vector<uint8_t> jpeg;       // the upright picture, encoded
  uint32_t width = 0;              // of the encoded picture
  uint32_t height = 0;
  uint32_t natural_width = 0;      // of the photo, upright
  uint32_t natural_height = 0;
};

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The largest size of the photo's shape that fits the box; never larger than
// the photo, never below one pixel a side.
PixelSize fit_into_box(PixelSize photo, PixelSize box);

// The smallest DCT scale (eighths, 1..8) at which libjpeg's output
// (ceil(side * n / 8)) still covers `target` on both sides.
unsigned covering_scale_eighths(PixelSize stored, PixelSize target);

// The display picture of the photo in memory, fitted into box (device pixels,
// upright). JPEG, PNG, WebP, TIFF and HEIF sources; errors as text.
Result<DisplayPicture> make_display_picture(std::span<const uint8_t> bytes, PixelSize box,
                                            const codecs::DecodeLimits& limits = {});

// The same for a file, through a small cache of recent answers keyed by the
// file's identity (path, size, modification time) and the box: stepping back
// to a photo costs nothing, a file changed in place is decoded again.
Result<std::shared_ptr<const DisplayPicture>> display_picture(const std::filesystem::path& path, PixelSize box);

// How many answers the cache holds at most.
inline constexpr size_t kDisplayCacheEntries = 24;

// Cell-sized answers (a strip or grid cell's thumbnail: both sides of the box
// at most kCellBoxSide) are kept apart, under a budget of bytes: a folder's
// cells are many and small, and must not push the preview's pictures out.
inline constexpr uint32_t kCellBoxSide = 512;
inline constexpr size_t kCellCacheBytes = size_t(16) << 20;

// Whether a box is cell-sized (its answers are kept in the cells' budget).
constexpr bool is_cell_box(PixelSize box) { return box.width <= kCellBoxSide && box.height <= kCellBoxSide; }

// The largest box side asked for (a view on a 16K screen).
inline constexpr uint32_t kMaxDisplaySide = 16384;

}  // namespace tarvilo
