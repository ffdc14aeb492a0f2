// Bursts made from real photographs: the landscape and nature photographs
// of two Debian wallpaper packages (scripts/packages.txt installs them), each
// shot again the way a camera's burst differs frame to frame: the camera
// moved a little, zoomed, turned slightly, another exposure, another JPEG
// quality. The photographs are unrelated to each other, so a grouping can be
// scored pair by pair: frames of one photograph belong together, frames of
// two never do.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "imaging/codecs/image.h"

namespace tarvilo::testing {

// The photographs found on this machine, in a fixed order (the illustrations
// of the packages are left out).
std::vector<std::filesystem::path> wallpaper_photographs();

struct BurstFrame {
  std::string_view name;
  double shift_x = 0;   // camera movement, as a fraction of the frame's width
  double shift_y = 0;   // ... of its height
  double zoom = 1.0;    // > 1 frames a smaller part
  double degrees = 0;   // rotation, counter-clockwise
  double ev = 0;        // exposure change in stops
  int quality = 92;     // JPEG quality the frame is written with
};

// The frames of one burst: the first is the base frame, the others each
// differ from it in one or two ways.
const std::vector<BurstFrame>& burst_frames();

// Decodes a photograph once, reduced so its longer side is at least
// `longer` pixels (DCT scaling), as 8-bit RGB.
codecs::Image load_photograph(const std::filesystem::path& path, uint32_t longer);

// One frame of a burst, `width` x `height` (3:2), from the decoded photograph:
// a window of the photograph, moved, zoomed and turned as the frame says,
// sampled bilinearly, with the exposure change applied in linear light.
codecs::Image render_frame(const codecs::Image& photo, const BurstFrame& frame, uint32_t width, uint32_t height);

// The frame written as a baseline JPEG at the frame's quality.
std::vector<uint8_t> frame_jpeg(const codecs::Image& image, const BurstFrame& frame);

}  // namespace tarvilo::testing
