#include "imaging/image_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/parallel.h"

namespace tarvilo {

namespace {

// Source spans and weights of each target index along one axis: target i
// covers [i * scale, (i + 1) * scale) of the source, edges by fraction.
struct Tap {
  uint32_t first = 0;
  std::vector<float> weights;  // one per source index from first
};

std::vector<Tap> area_taps(uint32_t src, uint32_t dst) {
  std::vector<Tap> taps(dst);
  const double scale = double(src) / double(dst);
  for (uint32_t i = 0; i < dst; ++i) {
    const double a = i * scale, b = std::min(double(src), (i + 1) * scale);
    const uint32_t first = uint32_t(std::floor(a));
    const uint32_t last = std::min(src - 1, uint32_t(std::ceil(b)) - 1);
    Tap t;
    t.first = first;
    double total = 0;
    for (uint32_t s = first; s <= last; ++s) {
      const double w = std::min(b, double(s + 1)) - std::max(a, double(s));
      t.weights.push_back(float(std::max(0.0, w)));
      total += std::max(0.0, w);
    }
    for (auto& w : t.weights) w = float(w / total);
    taps[i] = std::move(t);
  }
  return taps;
}

// The taps of one axis laid out flat: target i reads `count[i]` source
// indexes from `first[i]` with the weights from `offset[i]`.
struct FlatTaps {
  std::vector<uint32_t> first, count, offset;
  std::vector<float> weights;
};

FlatTaps flat_taps(uint32_t src, uint32_t dst) {
  FlatTaps f;
  for (const Tap& t : area_taps(src, dst)) {
    f.first.push_back(t.first);
    f.count.push_back(uint32_t(t.weights.size()));
    f.offset.push_back(uint32_t(f.weights.size()));
    f.weights.insert(f.weights.end(), t.weights.begin(), t.weights.end());
  }
  return f;
}

// Output rows per band: each band runs the horizontal pass over just the
// source rows it needs (a row shared with the next band is done twice), so
// no whole-height intermediate is held, and bands run side by side on the
// process arena. The sums are taken in the same order whatever the banding.
constexpr uint32_t kResizeBandRows = 16;

template <class T>
void resize_samples(const codecs::Image& in, codecs::Image& out) {
  const uint32_t ch = in.channels;
  const auto* src = reinterpret_cast<const T*>(in.pixels.data());
  auto* dst = reinterpret_cast<T*>(out.pixels.data());
  const FlatTaps xt = flat_taps(in.width, out.width);
  const FlatTaps yt = flat_taps(in.height, out.height);
  const size_t mid_row = size_t(out.width) * ch;
  const float maxv = float(std::numeric_limits<T>::max());
  const auto band = [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * kResizeBandRows, y1 = std::min(out.height, y0 + kResizeBandRows);
    const uint32_t s0 = yt.first[y0], s1 = yt.first[y1 - 1] + yt.count[y1 - 1];
    // Horizontal pass of source rows s0..s1 into floats.
    std::vector<float> mid(size_t(s1 - s0) * mid_row);
    for (uint32_t y = s0; y < s1; ++y) {
      const T* row = src + size_t(y) * in.width * ch;
      float* m = mid.data() + size_t(y - s0) * mid_row;
      for (uint32_t x = 0; x < out.width; ++x) {
        const float* w = xt.weights.data() + xt.offset[x];
        const T* s = row + size_t(xt.first[x]) * ch;
        const uint32_t n = xt.count[x];
        for (uint32_t c = 0; c < ch; ++c) {
          float acc = 0;
          for (uint32_t k = 0; k < n; ++k) acc += w[k] * float(s[size_t(k) * ch + c]);
          m[size_t(x) * ch + c] = acc;
        }
      }
    }
    // Vertical pass into the target.
    std::vector<float> acc(mid_row);
    for (uint32_t y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* w = yt.weights.data() + yt.offset[y];
      for (uint32_t k = 0; k < yt.count[y]; ++k) {
        const float* m = mid.data() + size_t(yt.first[y] + k - s0) * mid_row;
        for (size_t i = 0; i < mid_row; ++i) acc[i] += w[k] * m[i];
      }
      T* row = dst + size_t(y) * mid_row;
      for (size_t i = 0; i < mid_row; ++i) row[i] = T(std::clamp(std::round(acc[i]), 0.0f, maxv));
    }
  };
  const size_t bands = (out.height + kResizeBandRows - 1) / kResizeBandRows;
  // Small pictures (thumbnails, often made on pool threads already) are not
  // worth the arena's scheduling.
  if (size_t(in.width) * in.height < (size_t(1) << 20)) {
    for (size_t b = 0; b < bands; ++b) band(b);
  } else {
    parallel_for_index(bands, band);
  }
}

// The source walk of an orientation: the output pixel (ox, oy) comes from
// the source byte base + ox * dx + oy * dy.
struct OrientationWalk {
  ptrdiff_t base = 0;
  ptrdiff_t dx = 0;
  ptrdiff_t dy = 0;
};

OrientationWalk orientation_walk(uint32_t w, uint32_t h, uint32_t orientation, size_t px) {
  // Source column and row as sx0 + ax * ox + bx * oy, sy0 + ay * ox + by * oy.
  ptrdiff_t sx0 = 0, ax = 1, bx = 0, sy0 = 0, ay = 0, by = 1;
  const ptrdiff_t r = ptrdiff_t(w) - 1, b = ptrdiff_t(h) - 1;
  switch (orientation) {
    case 2: sx0 = r, ax = -1; break;                                // mirror left to right
    case 3: sx0 = r, ax = -1, sy0 = b, by = -1; break;              // turn 180
    case 4: sy0 = b, by = -1; break;                                // mirror top to bottom
    case 5: ax = 0, bx = 1, ay = 1, by = 0; break;                  // transpose
    case 6: ax = 0, bx = 1, sy0 = b, ay = -1, by = 0; break;        // 90 clockwise
    case 7: sx0 = r, ax = 0, bx = -1, sy0 = b, ay = -1, by = 0; break;  // transverse
    case 8: sx0 = r, ax = 0, bx = -1, ay = 1, by = 0; break;        // 90 counter-clockwise
    default: break;
  }
  const ptrdiff_t stride = ptrdiff_t(w), p = ptrdiff_t(px);
  return {(sy0 * stride + sx0) * p, (ay * stride + ax) * p, (by * stride + bx) * p};
}

// Output tiles of kTile x kTile, bands of tile rows spread over the process
// arena: a quarter turn reads the source down its columns, and a tile keeps
// the source lines it touches in cache until they are used up. The pixel size
// is a template constant so each copy is one move.
template <size_t Px>
void orient_pixels(const codecs::Image& in, codecs::Image& out, const OrientationWalk& walk) {
  constexpr uint32_t kTile = 64;
  const uint32_t ow = out.width, oh = out.height;
  const uint8_t* src = in.pixels.data();
  uint8_t* dst = out.pixels.data();
  const auto band = [&](size_t t) {
    const uint32_t y0 = uint32_t(t) * kTile, y1 = std::min(oh, y0 + kTile);
    for (uint32_t x0 = 0; x0 < ow; x0 += kTile) {
      const uint32_t x1 = std::min(ow, x0 + kTile);
      for (uint32_t oy = y0; oy < y1; ++oy) {
        const uint8_t* s = src + walk.base + ptrdiff_t(x0) * walk.dx + ptrdiff_t(oy) * walk.dy;
        uint8_t* d = dst + (size_t(oy) * ow + x0) * Px;
        for (uint32_t ox = x0; ox < x1; ++ox, s += walk.dx, d += Px) std::memcpy(d, s, Px);
      }
    }
  };
  const size_t bands = (oh + kTile - 1) / kTile;
  // Small pictures (thumbnails, often turned on pool threads already) are not
  // worth the arena's scheduling.
  if (size_t(ow) * oh < (size_t(1) << 18)) {
    for (size_t t = 0; t < bands; ++t) band(t);
  } else {
    parallel_for_index(bands, band);
  }
}

uint32_t rounded_side(double v) { return std::max<uint32_t>(1, uint32_t(std::llround(v))); }

}  // namespace

codecs::Image resize_area(const codecs::Image& image, uint32_t width, uint32_t height) {
  codecs::Image out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  out.bit_depth = image.bit_depth;
  out.icc = image.icc;
  out.pixels.resize(out.row_bytes() * height);
  if (image.bit_depth == 16) {
    resize_samples<uint16_t>(image, out);
  } else {
    resize_samples<uint8_t>(image, out);
  }
  return out;
}

namespace {

// Each output sample the mean of a k x k block (fewer at the right and bottom
// edges), summed in 32-bit integers: rows of blocks spread over the arena.
template <class T>
void shrink_samples(const codecs::Image& in, codecs::Image& out, uint32_t k) {
  const uint32_t ch = in.channels;
  const auto* src = reinterpret_cast<const T*>(in.pixels.data());
  auto* dst = reinterpret_cast<T*>(out.pixels.data());
  const size_t in_row = size_t(in.width) * ch, out_row = size_t(out.width) * ch;
  const auto row = [&](size_t oy) {
    const uint32_t y0 = uint32_t(oy) * k, y1 = std::min(in.height, y0 + k);
    std::vector<uint32_t> sums(out_row, 0);
    for (uint32_t y = y0; y < y1; ++y) {
      const T* s = src + size_t(y) * in_row;
      for (uint32_t ox = 0; ox < out.width; ++ox) {
        const uint32_t x0 = ox * k, x1 = std::min(in.width, x0 + k);
        uint32_t* acc = sums.data() + size_t(ox) * ch;
        for (uint32_t x = x0; x < x1; ++x)
          for (uint32_t c = 0; c < ch; ++c) acc[c] += s[size_t(x) * ch + c];
      }
    }
    T* d = dst + oy * out_row;
    for (uint32_t ox = 0; ox < out.width; ++ox) {
      const uint32_t n = (std::min(in.width, (ox + 1) * k) - ox * k) * (y1 - y0);
      for (uint32_t c = 0; c < ch; ++c) d[size_t(ox) * ch + c] = T((sums[size_t(ox) * ch + c] + n / 2) / n);
    }
  };
  parallel_for_index(out.height, row);
}

}  // namespace

codecs::Image shrink_by(const codecs::Image& image, uint32_t k) {
  if (k <= 1 || image.pixels.empty()) return image;
  codecs::Image out;
  out.width = (image.width + k - 1) / k;
  out.height = (image.height + k - 1) / k;
  out.channels = image.channels;
  out.bit_depth = image.bit_depth;
  out.icc = image.icc;
  out.pixels.resize(out.row_bytes() * out.height);
  if (image.bit_depth == 16) {
    shrink_samples<uint16_t>(image, out, k);
  } else {
    shrink_samples<uint8_t>(image, out, k);
  }
  return out;
}

codecs::Image fit_within(const codecs::Image& image, uint32_t box) {
  const uint32_t w = image.width, h = image.height;
  if (std::max(w, h) <= box) return image;
  const double r = std::min(double(box) / w, double(box) / h);
  return resize_area(image, rounded_side(w * r), rounded_side(h * r));
}

codecs::Image apply_orientation(codecs::Image image, uint32_t orientation) {
  if (orientation < 2 || orientation > 8 || image.pixels.empty()) return image;
  const bool swap = orientation >= 5;
  codecs::Image out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.channels = image.channels;
  out.bit_depth = image.bit_depth;
  out.icc = std::move(image.icc);
  out.pixels.resize(image.pixels.size());
  const OrientationWalk walk = orientation_walk(image.width, image.height, orientation, image.channels * image.bytes_per_sample());
  switch (image.channels * image.bytes_per_sample()) {
    case 1: orient_pixels<1>(image, out, walk); break;
    case 2: orient_pixels<2>(image, out, walk); break;
    case 3: orient_pixels<3>(image, out, walk); break;
    case 4: orient_pixels<4>(image, out, walk); break;
    case 6: orient_pixels<6>(image, out, walk); break;
    default: orient_pixels<8>(image, out, walk); break;
  }
  return out;
}

uint32_t orientation_then_clockwise(uint32_t orientation, int32_t degrees) {
  // One clockwise quarter after each orientation, indexed by the orientation
  // (0 and other values stand for 1).
  static constexpr uint32_t kNext[9] = {6, 6, 7, 8, 5, 2, 3, 4, 1};
  uint32_t o = orientation >= 1 && orientation <= 8 ? orientation : 1;
  const int32_t d = ((degrees % 360) + 360) % 360;
  for (int32_t q = d % 90 == 0 ? d / 90 : 0; q > 0; --q) o = kNext[o];
  return o;
}

}  // namespace tarvilo
