// Automatic levelling: how far the photo's dominant straight lines are
// turned from level, found with a Sobel gradient and a Hough transform over
// 201 angles from -10 to +10 degrees on a grey copy fitted to 1024 pixels.
// Near-vertical lines (buildings, poles) are trusted first; a horizon only
// when it is very strong.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "commands/states.h"
#include "core/result.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

inline constexpr uint32_t kHorizonBins = 201;

// The 201 scores of one family: per bin, the sum of (count - T) over its
// counters above T.
std::array<float, kHorizonBins> horizon_bin_scores(const std::vector<uint32_t>& accumulator, size_t row_width,
                                                   uint32_t threshold);

// The straightening rotation (degrees, one decimal, -3 to 3) of an 8-bit
// grey picture, or none when no line is trustworthy.
std::optional<double> horizon_angle(const std::vector<uint8_t>& grey, uint32_t width, uint32_t height);

// Orientation, fit to 1024 with a triangle filter, grey, then the angle.
std::optional<double> horizon_of_image(codecs::Image image, uint32_t orientation);

// The command's work: the display source (raw_preview), decoded and turned
// upright by its EXIF orientation.
Result<std::optional<double>> detect_horizon(const std::filesystem::path& image, const CacheLimits& limits);

}  // namespace tarvilo
