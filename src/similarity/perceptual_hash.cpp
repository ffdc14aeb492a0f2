/*
 * Turns a picture into a short bit string in stages: reduce it to small 8-bit RGB, weigh that into
 * one grey channel, resample to a grid whose shape depends on the algorithm, then compare samples
 * and push one bit per comparison. perceptual_hash runs the whole chain, while hash_of_grey enters
 * at the grid stage. Bits are laid down in a fixed order and hamming_distance pairs them by
 * position, so two hashes are comparable only when made with the same algorithm and size.
 */
#include "similarity/perceptual_hash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "imaging/codecs/codecs.h"

namespace tarvilo::similarity {

namespace {

constexpr float kLanczosRadius = 3.0f;

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) { return std::fabs(x) < kLanczosRadius ? sinc(x) * sinc(x / kLanczosRadius) : 0.0f; }

// The source samples and normalised weights of each target position along
// one axis; when shrinking, the kernel is widened by the ratio so every
// source sample contributes.
struct AxisTaps {
  std::vector<uint32_t> first;             // first source index per target
  std::vector<std::vector<float>> weights; // weights from `first` on
};

AxisTaps axis_taps(uint32_t from, uint32_t to) {
  AxisTaps taps;
  taps.first.resize(to);
  taps.weights.resize(to);
  const float ratio = float(from) / float(to);
  // Enlarging keeps the kernel at three source samples each side; shrinking 512 to 8 has ratio 64,
  // so it reaches 192 each side.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = kLanczosRadius * sratio;
  for (uint32_t o = 0; o < to; ++o) {
    // Positions are measured at sample centres. From 8 to 4 the ratio is 2, so target 0 has center
    // 1.0 and c 0.5, halfway between source samples 0 and 1.
    const float center = (float(o) + 0.5f) * ratio;
    int64_t left = int64_t(std::floor(center - support));
    left = std::clamp<int64_t>(left, 0, int64_t(from) - 1);
    int64_t right = int64_t(std::ceil(center + support));
    // The window is cut at the picture's edges but keeps at least one sample. This needs `from` to
    // be 1 or more, as clamp requires ordered bounds.
    right = std::clamp<int64_t>(right, left + 1, int64_t(from));
    const float c = center - 0.5f;
    std::vector<float> w;
    w.reserve(size_t(right - left));
    float sum = 0;
    for (int64_t i = left; i < right; ++i) {
      const float v = lanczos3((float(i) - c) / sratio);
      w.push_back(v);
      sum += v;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its grey value even
    // where the window was cut at an edge.
    if (sum != 0.0f)
      for (float& v : w) v /= sum;
    taps.first[o] = uint32_t(left);
    taps.weights[o] = std::move(w);
  }
  return taps;
}

// Lanczos weights can be negative, so a sum may land below 0 or above 255; it is clamped before
// the narrowing cast.
uint8_t clamp_round(float v) { return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Bits of `grid` packed eight to a byte, the first bit in the lowest bit.
class BitPacker {
 public:
  void push(bool bit) {
    // A byte is started at every eighth bit, so 9 bits take two bytes and the unused high bits of
    // the last stay 0.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= uint8_t(1u << (count_ % 8));
    ++count_;
  }
  // Ends the packer's use: the bytes move out but count_ is not reset, so nothing may be pushed
  // afterwards.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Gives width - 1 bits per row, set where the right neighbour is brighter; equal neighbours give
// 0. Writing x + 1 < width avoids the unsigned wrap that width - 1 would have at zero.
void horizontal_bits(const GreyImage& g, BitPacker& out) {
  for (uint32_t y = 0; y < g.height; ++y)
    for (uint32_t x = 0; x + 1 < g.width; ++x) out.push(g.samples[y * g.width + x] < g.samples[y * g.width + x + 1]);
}

void vertical_bits(const GreyImage& g, BitPacker& out) {
  for (uint32_t y = 0; y + 1 < g.height; ++y)
    for (uint32_t x = 0; x < g.width; ++x) out.push(g.samples[y * g.width + x] < g.samples[(y + 1) * g.width + x]);
}

}  // namespace

codecs::Image fit_for_hashing(const codecs::Image& image, uint32_t max) {
  // rgb stays empty when the input is already 8-bit RGB, so src can refer to the input without
  // copying it.
  const codecs::Image rgb = (image.channels == 3 && image.bit_depth == 8) ? codecs::Image{} : codecs::to_rgb8(image);
  const codecs::Image& src = rgb.pixels.empty() ? image : rgb;
  const uint32_t w = src.width, h = src.height;
  if (w <= max && h <= max) {
    if (&src == &image) return image;
    return rgb;
  }
  // The tighter side decides: 4000x3000 with max 512 takes 0.128, not 0.171, and becomes 512x384.
  // A very thin picture would round to 0 on its short side, hence the minimum of 1.
  const double factor = std::min(double(max) / w, double(max) / h);
  const uint32_t nw = std::max<uint32_t>(1, uint32_t(std::lround(w * factor)));
  const uint32_t nh = std::max<uint32_t>(1, uint32_t(std::lround(h * factor)));
  codecs::Image out;
  out.width = nw;
  out.height = nh;
  out.channels = 3;
  out.bit_depth = 8;
  out.pixels.resize(size_t(nw) * nh * 3);
  // Column spans are the same for every row.
  std::vector<uint32_t> x0(nw + 1);
  // Neighbouring spans share a boundary, so none overlap or leave gaps. For 1000 to 512 the
  // boundaries start 0, 1, 3, giving spans of one and two pixels. The product is taken in 64 bits
  // so that it cannot overflow.
  for (uint32_t x = 0; x <= nw; ++x) x0[x] = uint32_t(uint64_t(x) * w / nw);
  // A 32-bit sum holds a box of up to about 16.8 million pixels of value 255.
  std::vector<uint32_t> sums(size_t(nw) * 3);
  for (uint32_t ty = 0; ty < nh; ++ty) {
    const uint32_t ya = uint32_t(uint64_t(ty) * h / nh), yb = uint32_t(uint64_t(ty + 1) * h / nh);
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t y = ya; y < yb; ++y) {
      const uint8_t* row = src.pixels.data() + size_t(y) * w * 3;
      for (uint32_t tx = 0; tx < nw; ++tx) {
        uint32_t r = 0, g = 0, b = 0;
        for (uint32_t x = x0[tx]; x < x0[tx + 1]; ++x) {
          r += row[x * 3];
          g += row[x * 3 + 1];
          b += row[x * 3 + 2];
        }
        sums[tx * 3] += r;
        sums[tx * 3 + 1] += g;
        sums[tx * 3 + 2] += b;
      }
    }
    uint8_t* dst = out.pixels.data() + size_t(ty) * nw * 3;
    for (uint32_t tx = 0; tx < nw; ++tx) {
      const uint32_t count = (x0[tx + 1] - x0[tx]) * (yb - ya);
      // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4 instead of 3.
      for (int c = 0; c < 3; ++c) dst[tx * 3 + c] = uint8_t((sums[tx * 3 + c] + count / 2) / count);
    }
  }
  return out;
}

GreyImage luma(const codecs::Image& rgb8) {
  GreyImage g{rgb8.width, rgb8.height, std::vector<uint8_t>(size_t(rgb8.width) * rgb8.height)};
  const uint8_t* p = rgb8.pixels.data();
  // Steps three bytes per pixel without looking at channels or bit_depth, so the input must be
  // packed 8-bit RGB, as fit_for_hashing returns it.
  for (size_t i = 0; i < g.samples.size(); ++i, p += 3)
    g.samples[i] = uint8_t(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
  return g;
}

GreyImage resize_lanczos3(const GreyImage& in, uint32_t width, uint32_t height) {
  // Rows first, kept in floats; the columns then round once to 8 bits.
  const AxisTaps vt = axis_taps(in.height, height);
  std::vector<float> mid(size_t(in.width) * height, 0.0f);
  for (uint32_t oy = 0; oy < height; ++oy) {
    float* dst = mid.data() + size_t(oy) * in.width;
    const auto& w = vt.weights[oy];
    // Adds whole source rows under one weight, which reads memory in order instead of jumping down
    // each column.
    for (size_t k = 0; k < w.size(); ++k) {
      const uint8_t* src = in.samples.data() + size_t(vt.first[oy] + k) * in.width;
      const float wk = w[k];
      for (uint32_t x = 0; x < in.width; ++x) dst[x] += wk * src[x];
    }
  }
  const AxisTaps ht = axis_taps(in.width, width);
  GreyImage out{width, height, std::vector<uint8_t>(size_t(width) * height)};
  for (uint32_t oy = 0; oy < height; ++oy) {
    const float* row = mid.data() + size_t(oy) * in.width;
    for (uint32_t ox = 0; ox < width; ++ox) {
      const auto& w = ht.weights[ox];
      float v = 0;
      for (size_t k = 0; k < w.size(); ++k) v += w[k] * row[ht.first[ox] + k];
      out.samples[size_t(oy) * width + ox] = clamp_round(v);
    }
  }
  return out;
}

std::vector<uint8_t> hash_of_grey(const GreyImage& grey, SimilarityAlgorithm algorithm, uint32_t size) {
  const uint32_t s = std::max<uint32_t>(size, 1);
  BitPacker bits;
  switch (algorithm) {
    case SimilarityAlgorithm::aHash: {
      const GreyImage g = resize_lanczos3(grey, s, s);
      uint64_t sum = 0;
      for (uint8_t v : g.samples) sum += v;
      const uint64_t mean = sum / g.samples.size();
      // The mean is truncated and equality counts as set: samples 10 and 11 have mean 10 and both
      // give 1. A flat picture therefore hashes to all ones here, but to all zeros with the
      // gradients.
      for (uint8_t v : g.samples) bits.push(v >= mean);
      break;
    }
    case SimilarityAlgorithm::vertGradient:
      vertical_bits(resize_lanczos3(grey, s, s + 1), bits);
      break;
    case SimilarityAlgorithm::doubleGradient: {
      // Size 8 gives half 4 and a 5x5 grid: 20 horizontal bits, then 20 vertical ones, 5 bytes in
      // all.
      const uint32_t half = (s + 1) / 2;
      const GreyImage g = resize_lanczos3(grey, half + 1, half + 1);
      horizontal_bits(g, bits);
      vertical_bits(g, bits);
      break;
    }
    default:
      // The extra column supplies the last neighbour of each row: size 8 uses a 9x8 grid for 64
      // bits.
      horizontal_bits(resize_lanczos3(grey, s + 1, s), bits);
      break;
  }
  return bits.take();
}

std::vector<uint8_t> perceptual_hash(const codecs::Image& image, SimilarityAlgorithm algorithm, uint32_t size) {
  return hash_of_grey(luma(fit_for_hashing(image)), algorithm, size);
}

uint32_t hamming_distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t limit) {
  uint32_t d = 0;
  // Only the common length is compared; extra bytes of the longer hash add nothing to the
  // distance.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Eight bytes at a time; the limit is checked per word.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    // memcpy allows a load at any alignment, and byte order does not affect a count of differing
    // bits.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    d += uint32_t(std::popcount(x ^ y));
    // A result above `limit` is only a lower bound of the real distance.
    if (d > limit) return d;
  }
  for (; i < n; ++i) {
    d += uint32_t(std::popcount(uint8_t(a[i] ^ b[i])));
    if (d > limit) return d;
  }
  return d;
}

}  // namespace tarvilo::similarity
