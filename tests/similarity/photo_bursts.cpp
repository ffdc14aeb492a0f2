/*
 * Turns installed wallpaper photographs into synthetic camera bursts for the similarity tests. A
 * photograph is found on disk, decoded once to 8-bit RGB, resampled once per entry of a fixed
 * frame table, and each result is encoded as JPEG. The same table entry has to go to the rendering
 * and to the encoding, since the first reads its geometry and exposure and the second only its
 * quality. Absent photographs are skipped, while read, decode and encode failures throw.
 */
#include "photo_bursts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/atomic_file.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::testing {

namespace fs = std::filesystem;

namespace {

// lomiri-wallpapers-16.04 and mate-backgrounds: the photographs among their
// pictures (gradients, textures and drawings are not named here).
constexpr std::string_view kLomiri = "/usr/share/backgrounds/";
constexpr std::string_view kLomiriPhotos[] = {
    "Bridge_by_Sander_Klootwijk.jpg",       "Dragonfly_by_Bolly.jpg",
    "Picture_0B_by_freespace.jpg",          "Picture_1A_by_freespace.jpg",
    "Wine_by_Jakkub_Mede.jpg",              "aitzgorri_by_Aitzol_Berasategi.jpg",
    "free_by_Peter_Nerlich.jpg",            "friends_by_Aitzol_Berasategi.jpg",
    "greentock_by_Peter_Nerlich.jpg",       "life_by_Aitzol_Berasategi.jpg",
    "picosdeeuropa_by_Aitzol_Berasategi.jpg", "seeding_by_Clements_Engelhardt.jpg",
    "sunset_by_Aitzol_Berasategi.jpg",
};
constexpr std::string_view kMate = "/usr/share/backgrounds/mate/nature/";
// The burst tests pick six of these by file name, so a name dropped here fails them even when the
// package is installed.
constexpr std::string_view kMatePhotos[] = {
    "Aqua.jpg",      "Blinds.jpg",   "Dune.jpg",  "FreshFlower.jpg", "Garden.jpg",   "GreenMeadow.jpg",
    "LadyBird.jpg",  "RainDrops.jpg", "Storm.jpg", "TwoWings.jpg",   "Wood.jpg",     "YellowFlower.jpg",
};

// sRGB transfer, both ways, on 0..1.
double to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
// The two branches meet where those of to_linear do: 0.04045 / 12.92 is about 0.0031308.
double to_srgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

}  // namespace

std::vector<fs::path> wallpaper_photographs() {
  std::vector<fs::path> found;
  auto add = [&](std::string_view folder, std::string_view name) {
    fs::path p = fs::path(folder) / name;
    std::error_code ec;
    // The error_code overload keeps an unreadable folder from throwing; it counts as absent, so
    // the result can be empty.
    if (fs::is_regular_file(p, ec)) found.push_back(std::move(p));
  };
  for (auto name : kLomiriPhotos) add(kLomiri, name);
  for (auto name : kMatePhotos) add(kMate, name);
  return found;
}

const std::vector<BurstFrame>& burst_frames() {
  // After the name come the shifts as fractions of the window, zoom, degrees, EV and JPEG quality.
  // The tests take entry 0 as the plain frame and divide by the table's size to tell which burst a
  // path belongs to.
  static const std::vector<BurstFrame> frames = {
      {"base"},
      {"shifted", 0.03, -0.02},
      {"zoomed", -0.01, 0.0, 1.06},
      {"brighter", 0.0, 0.0, 1.0, 0.0, 1.0 / 3},
      {"darker", 0.01, 0.0, 1.0, 0.0, -1.0 / 3},
      {"turned left", 0.0, 0.0, 1.0, 1.5},
      {"turned right", 0.0, 0.01, 1.0, -1.0},
      {"re-encoded", 0.0, 0.0, 1.0, 0.0, 0.0, 70},
      // A camera's frames seldom differ in one way only.
      {"moved, brighter", 0.015, 0.01, 1.0, 0.0, 1.0 / 3},
      {"moved, turned", -0.015, 0.01, 1.0, 1.5},
  };
  return frames;
}

codecs::Image load_photograph(const fs::path& path, uint32_t longer) {
  auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error(path.string() + ": " + bytes.error());
  codecs::JpegDecodeOptions options;
  options.cover_size = longer;
  options.force_rgb = true;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  auto image = codecs::decode_jpeg({data, bytes->size()}, options);
  if (!image) throw std::runtime_error(path.string() + ": " + image.error());
  // render_frame reads three bytes per pixel, so other layouts must not get through.
  return codecs::to_rgb8(*image);
}

codecs::Image render_frame(const codecs::Image& photo, const BurstFrame& frame, uint32_t width, uint32_t height) {
  // The base window: the largest window of the frame's shape, 85% of it, so
  // that moved and turned frames stay inside the photograph.
  const double aspect = double(width) / height;
  const double fit = std::min(double(photo.width), double(photo.height) * aspect);
  // For a 900 x 600 photograph and a 600 x 400 frame, fit is 900 and step 1.275; a zoom of 1.06
  // lowers it to about 1.203.
  const double step = 0.85 * fit / width / frame.zoom;  // photograph pixels per frame pixel
  const double cx = photo.width / 2.0 + frame.shift_x * 0.85 * fit;
  const double cy = photo.height / 2.0 + frame.shift_y * 0.85 * fit / aspect;
  // With y pointing down, a positive angle turns the window clockwise, so the picture appears
  // turned left.
  const double a = frame.degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double gain = std::pow(2.0, frame.ev);
  uint8_t curve[256];
  // Exposure scales linear light: at +1/3 EV the gain is about 1.26 and 128 becomes 142, while
  // highlights clip at 255.
  for (int v = 0; v < 256; ++v)
    curve[v] = uint8_t(std::lround(std::clamp(to_srgb(std::min(1.0, to_linear(v / 255.0) * gain)), 0.0, 1.0) * 255));

  codecs::Image out{width, height, 3, 8, {}, {}};
  out.pixels.resize(size_t(width) * height * 3);
  // Signed coordinates let a neighbour at -1 or past the far side repeat the edge pixel.
  const auto at = [&](int64_t x, int64_t y, int ch) {
    x = std::clamp<int64_t>(x, 0, photo.width - 1);
    y = std::clamp<int64_t>(y, 0, photo.height - 1);
    return double(photo.pixels[(size_t(y) * photo.width + size_t(x)) * 3 + ch]);
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = (x + 0.5 - width / 2.0) * step, dy = (y + 0.5 - height / 2.0) * step;
      // The halves convert between pixel centres and indices. In the 900 x 600 example, x = 0 of
      // the base frame gives sx = 67.6375, so columns 67 and 68 mix with fx = 0.6375.
      const double sx = cx + c * dx - s * dy - 0.5, sy = cy + s * dx + c * dy - 0.5;
      const int64_t x0 = int64_t(std::floor(sx)), y0 = int64_t(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      for (int ch = 0; ch < 3; ++ch) {
        const double v = (at(x0, y0, ch) * (1 - fx) + at(x0 + 1, y0, ch) * fx) * (1 - fy) +
                         (at(x0, y0 + 1, ch) * (1 - fx) + at(x0 + 1, y0 + 1, ch) * fx) * fy;
        out.pixels[(size_t(y) * width + x) * 3 + ch] = curve[std::clamp(int(std::lround(v)), 0, 255)];
      }
    }
  }
  return out;
}

std::vector<uint8_t> frame_jpeg(const codecs::Image& image, const BurstFrame& frame) {
  codecs::JpegEncodeOptions options;
  options.quality = frame.quality;
  auto bytes = codecs::encode_jpeg(image, options);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

}  // namespace tarvilo::testing
