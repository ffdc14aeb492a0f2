#include "imaging/image_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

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

template <class T>
void resize_samples(const codecs::Image& in, codecs::Image& out) {
  const uint32_t ch = in.channels;
  const auto* src = reinterpret_cast<const T*>(in.pixels.data());
  auto* dst = reinterpret_cast<T*>(out.pixels.data());
  const auto xt = area_taps(in.width, out.width);
  const auto yt = area_taps(in.height, out.height);
  // Horizontal pass into floats, then vertical pass into the target.
  std::vector<float> mid(size_t(out.width) * in.height * ch);
  for (uint32_t y = 0; y < in.height; ++y) {
    const T* row = src + size_t(y) * in.width * ch;
    float* m = mid.data() + size_t(y) * out.width * ch;
    for (uint32_t x = 0; x < out.width; ++x) {
      const Tap& t = xt[x];
      for (uint32_t c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * float(row[(t.first + k) * ch + c]);
        m[size_t(x) * ch + c] = acc;
      }
    }
  }
  const float maxv = float(std::numeric_limits<T>::max());
  std::vector<float> acc(size_t(out.width) * ch);
  for (uint32_t y = 0; y < out.height; ++y) {
    const Tap& t = yt[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* m = mid.data() + size_t(t.first + k) * out.width * ch;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w * m[i];
    }
    T* row = dst + size_t(y) * out.width * ch;
    for (size_t i = 0; i < acc.size(); ++i) row[i] = T(std::clamp(std::round(acc[i]), 0.0f, maxv));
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

codecs::Image fit_within(const codecs::Image& image, uint32_t box) {
  const uint32_t w = image.width, h = image.height;
  if (std::max(w, h) <= box) return image;
  const double r = std::min(double(box) / w, double(box) / h);
  return resize_area(image, rounded_side(w * r), rounded_side(h * r));
}

codecs::Image apply_orientation(codecs::Image image, uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const size_t px = size_t(image.channels) * image.bytes_per_sample();
  const uint32_t w = image.width, h = image.height;
  const bool swap = orientation >= 5;
  codecs::Image out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.channels = image.channels;
  out.bit_depth = image.bit_depth;
  out.icc = std::move(image.icc);
  out.pixels.resize(image.pixels.size());
  // Where the source pixel (x, y) lands in the upright picture.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t tx = x, ty = y;
      switch (orientation) {
        case 2: tx = w - 1 - x; break;                 // mirror left to right
        case 3: tx = w - 1 - x, ty = h - 1 - y; break; // turn 180
        case 4: ty = h - 1 - y; break;                 // mirror top to bottom
        case 5: tx = y, ty = x; break;                 // clockwise, then mirror
        case 6: tx = h - 1 - y, ty = x; break;         // 90 clockwise
        case 7: tx = h - 1 - y, ty = w - 1 - x; break; // counter-clockwise, then mirror
        case 8: tx = y, ty = w - 1 - x; break;         // 90 counter-clockwise
      }
      std::memcpy(out.pixels.data() + (size_t(ty) * out.width + tx) * px,
                  image.pixels.data() + (size_t(y) * w + x) * px, px);
    }
  }
  return out;
}

}  // namespace tarvilo
