/*
 * Draws a synthetic RGB picture in memory and encodes it as a JPEG. The seed alone fixes the
 * colours, the horizon and the shapes, held as fractions of the frame, so one seed gives the same
 * layout at different sizes. The shot then shifts the view, scales brightness and adds noise.
 * Painting goes from background to shapes to gain and noise, and later shapes cover earlier ones.
 */
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "imaging/codecs/codecs.h"

namespace tarvilo::testing {

namespace {

// SplitMix64: a small, well-mixed deterministic generator.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) / double(1ull << 53); }
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

struct Shape {
  bool ellipse;
  double cx, cy, rx, ry;  // fractions of the frame
  uint8_t rgb[3];
};

// Clamps before the cast, because converting a double whose whole part does not fit a byte is
// undefined; fractions are cut off, so 254.9 gives 254.
uint8_t clamp8(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

}  // namespace

codecs::Image render_scene(uint64_t seed, uint32_t width, uint32_t height, const SceneShot& shot) {
  Random rnd{seed * 7919 + 17};
  double top[3], bottom[3];
  for (int c = 0; c < 3; ++c) {
    top[c] = rnd.range(30, 230);
    bottom[c] = rnd.range(20, 200);
  }
  const double horizon = rnd.range(0.3, 0.7);
  // Gives 6 to 13 shapes. The values come from one generator in sequence, so adding or reordering
  // a draw changes what follows it in the scene.
  std::vector<Shape> shapes(6 + rnd.next() % 8);
  for (auto& s : shapes) {
    s.ellipse = rnd.next() % 2;
    s.cx = rnd.range(0.05, 0.95);
    s.cy = rnd.range(0.05, 0.95);
    s.rx = rnd.range(0.04, 0.25);
    s.ry = rnd.range(0.04, 0.25);
    for (auto& v : s.rgb) v = uint8_t(rnd.range(0, 255));
  }

  codecs::Image img;
  img.width = width;
  img.height = height;
  img.channels = 3;
  img.bit_depth = 8;
  img.pixels.resize(size_t(width) * height * 3);
  const double ox = shot.shift_x * width, oy = shot.shift_y * height;
  // Background: two gradients meeting at the horizon.
  for (uint32_t y = 0; y < height; ++y) {
    const double fy = (y + oy) / height;
    // The horizon lies between 0.3 and 0.7, so neither division is by zero.
    const double t = fy < horizon ? fy / horizon : (fy - horizon) / (1 - horizon);
    uint8_t row[3];
    for (int c = 0; c < 3; ++c)
      row[c] = clamp8(fy < horizon ? top[c] * (1 - 0.4 * t) : bottom[c] * (0.6 + 0.4 * t));
    uint8_t* p = img.pixels.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x, p += 3) std::copy(row, row + 3, p);
  }
  // Shapes, each drawn over its bounding box only.
  for (const auto& s : shapes) {
    // The camera's shift moves content the other way: at width 320, a shift of 0.1 takes a centre
    // at 160 to 128.
    const double cx = s.cx * width - ox, cy = s.cy * height - oy;
    const double rx = s.rx * width, ry = s.ry * height;
    const int64_t x0 = std::max<int64_t>(0, int64_t(cx - rx)), x1 = std::min<int64_t>(width, int64_t(cx + rx) + 1);
    const int64_t y0 = std::max<int64_t>(0, int64_t(cy - ry)), y1 = std::min<int64_t>(height, int64_t(cy + ry) + 1);
    for (int64_t y = y0; y < y1; ++y) {
      const double dy = (y - cy) / ry;
      uint8_t* p = img.pixels.data() + (size_t(y) * width + size_t(x0)) * 3;
      for (int64_t x = x0; x < x1; ++x, p += 3) {
        if (s.ellipse) {
          const double dx = (x - cx) / rx;
          if (dx * dx + dy * dy > 1) continue;
        }
        std::copy(s.rgb, s.rgb + 3, p);
      }
    }
  }
  // Exposure and noise.
  uint32_t n = shot.noise_seed * 2654435761u + 1;
  const int amp = std::max(shot.noise, 0);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    n ^= n << 13;
    n ^= n >> 17;
    n ^= n << 5;
    // An amplitude of 3 takes the remainder by 7 and subtracts 3, giving -3 to 3, drawn separately
    // for each channel.
    const int noise = amp ? int(n % uint32_t(2 * amp + 1)) - amp : 0;
    img.pixels[i] = clamp8(img.pixels[i] * shot.gain + noise);
  }
  return img;
}

std::vector<uint8_t> scene_jpeg(const codecs::Image& image, int quality) {
  codecs::JpegEncodeOptions options;
  options.quality = quality;
  auto bytes = codecs::encode_jpeg(image, options);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

}  // namespace tarvilo::testing
