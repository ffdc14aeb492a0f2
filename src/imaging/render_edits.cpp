/*
 * Renders a photo's stored edits in a fixed order: quarter turn, free rotation, crop, tone,
 * resize. render_edits drives the steps, and each takes the picture the one before it produced, so
 * crop fractions refer to the rotated picture and the resize to the cropped one. Geometry is first
 * worked out as small plans (RotationPlan, CropRegion, a target size) and then carried out, mostly
 * by row loops run in parallel. Samples stay 8 or 16 bits between steps, with float used inside
 * them. The lookup tables are built once, on first use, and only read after that.
 */
#include "imaging/render_edits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"
#include "imaging/image_ops.h"

namespace tarvilo {

namespace {

using codecs::Image;

// GCC/Clang vector extensions: one RGBA pixel per register, so the
// 16-tap bicubic and the Lanczos passes work on all channels at once.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint8_t v4u8 __attribute__((vector_size(4)));
typedef uint16_t v4u16 __attribute__((vector_size(8)));

constexpr float kDegToRad = 0.017453292f;

// Rows of work for the process arena: enough rows per task that scheduling
// costs nothing next to the pixels.
template <class F>
void parallel_rows(uint32_t rows, F&& f) {
  // Twenty rows make three tasks: rows 0 to 7, 8 to 15 and 16 to 19. Eight rows or fewer run on
  // the calling thread. Rows may run at the same time, so f must write nothing that another row
  // reads or writes.
  constexpr uint32_t kRowsPerTask = 8;
  const uint32_t tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  if (tasks <= 1) {
    for (uint32_t y = 0; y < rows; ++y) f(y);
    return;
  }
  parallel_for_index(tasks, [&](size_t t) {
    const uint32_t end = std::min<uint32_t>(rows, uint32_t(t + 1) * kRowsPerTask);
    for (uint32_t y = uint32_t(t) * kRowsPerTask; y < end; ++y) f(y);
  });
}

// A picture of the given shape that keeps the source's bit depth and colour profile. The shape
// fields are set before the buffer is sized, because row_bytes() is computed from them.
Image blank_like(const Image& src, uint32_t width, uint32_t height, uint8_t channels) {
  Image out;
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.bit_depth = src.bit_depth;
  out.icc = src.icc;
  out.pixels.resize(out.row_bytes() * height);
  return out;
}

// Half away from zero for the non-negative values left after clamping.
inline float round_clamped(float v, float maxv) { return std::floor(std::clamp(v, 0.0f, maxv) + 0.5f); }

// ---- free rotation ----

inline void cubic_weights(float f, float w[4]) {
  // Catmull-Rom weights for the samples at -1, 0, 1 and 2 around a position f past sample 0. They
  // sum to 1, so flat areas keep their value: f = 0 gives 0, 1, 0, 0 and f = 0.5 gives -0.0625,
  // 0.5625, 0.5625, -0.0625.
  const float f2 = f * f, f3 = f2 * f;
  w[0] = f2 - f3 / 2 - f / 2;
  w[1] = 1.5f * f3 - 2.5f * f2 + 1;
  w[2] = f / 2 + 2 * f2 - 1.5f * f3;
  w[3] = f3 / 2 - f2 / 2;
}

#if defined(__SSE2__)
// Widening by unpacking: the generic conversion of a 4-byte vector compiles
// to four scalar conversions on the SSE2 baseline.
inline v4f load4(const uint8_t* p) {
  // Copies exactly one pixel, which needs no alignment and reads nothing past the last pixel of
  // the buffer.
  int32_t bits;
  std::memcpy(&bits, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero);
  return v4f(_mm_cvtepi32_ps(wide));
}
inline v4f load4(const uint16_t* p) {
  // Loads 8 bytes, again just one pixel, and widens with zeros so that samples above 32767 stay
  // positive.
  const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return v4f(_mm_cvtepi32_ps(_mm_unpacklo_epi16(pair, _mm_setzero_si128())));
}
#else
inline v4f load4(const uint8_t* p) {
  v4u8 t;
  std::memcpy(&t, p, 4);
  return __builtin_convertvector(t, v4f);
}
inline v4f load4(const uint16_t* p) {
  v4u16 t;
  std::memcpy(&t, p, 8);
  return __builtin_convertvector(t, v4f);
}
#endif
// Clamps before converting, because the negative bicubic weights can push a sum below 0 or above
// the maximum, and such a value would wrap when narrowed to T.
template <class T>
inline void store4(T* p, v4f v, float maxv) {
  const v4f lo = {0, 0, 0, 0}, hi = {maxv, maxv, maxv, maxv}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  const v4i r = __builtin_convertvector(v + half, v4i);  // truncation of a non-negative value
  for (int i = 0; i < 4; ++i) p[i] = T(r[i]);
}

// Output pixels x_begin .. x_begin + count - 1 of row y of the rotation.
template <class T>
void rotate_span(const Image& rgba, const RotationPlan& plan, uint32_t y, uint32_t x_begin, uint32_t count, T* out) {
  const T* src = reinterpret_cast<const T*>(rgba.pixels.data());
  const uint32_t iw = rgba.width, ih = rgba.height;
  const float W = float(iw), H = float(ih);
  const float half_w = float(plan.width) / 2, half_h = float(plan.height) / 2;
  const float k = plan.k, c = plan.c, s = plan.s;
  const float maxv = float(std::numeric_limits<T>::max());
  // Works backwards: each output pixel's offset from the output centre is shrunk by k and turned
  // back into the source, so no output pixel is left unfilled.
  const float dy = (float(y) - half_h) / k;
  const size_t stride = size_t(iw) * 4;
  for (uint32_t x = x_begin; x < x_begin + count; ++x) {
    T* o = out + size_t(x - x_begin) * 4;
    const float dx = (float(x) - half_w) / k;
    // With no turn (c 1, s 0, k 1 and equal sizes) this gives sx = x and sy = y, so the picture
    // maps onto itself without a half-pixel shift.
    const float sx = W / 2 + dx * c + dy * s;
    const float sy = H / 2 - dx * s + dy * c;
    // Positions outside the source become transparent black. Written as a negated test so that a
    // NaN position lands here too and never reaches the integer conversion below.
    if (!(sx >= 0 && sx < W - 1 && sy >= 0 && sy < H - 1)) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    const int i = int(sx), j = int(sy);  // floor: both are non-negative
    float wx[4], wy[4];
    cubic_weights(sx - float(i), wx);
    cubic_weights(sy - float(j), wy);
    v4f acc = {0, 0, 0, 0};
    // The fast path reads columns i - 1 to i + 2 and the same span of rows without clamping, so
    // the whole 4 x 4 block has to lie inside the picture.
    if (i >= 1 && j >= 1 && uint32_t(i) + 2 < iw && uint32_t(j) + 2 < ih) {
      const T* p = src + size_t(j - 1) * stride + size_t(i - 1) * 4;
      for (int r = 0; r < 4; ++r, p += stride) {
        const v4f row = load4(p) * wx[0] + load4(p + 4) * wx[1] + load4(p + 8) * wx[2] + load4(p + 12) * wx[3];
        acc += row * wy[r];
      }
    } else {
      // Edge pixels: indices clamped into the picture.
      int cols[4], rows[4];
      // At i = 0 the columns become 0, 0, 1, 2: the border pixel stands in for the missing
      // neighbour.
      for (int t = 0; t < 4; ++t) {
        cols[t] = std::clamp(i - 1 + t, 0, int(iw) - 1);
        rows[t] = std::clamp(j - 1 + t, 0, int(ih) - 1);
      }
      for (int r = 0; r < 4; ++r) {
        const T* line = src + size_t(rows[r]) * stride;
        v4f row = {0, 0, 0, 0};
        for (int t = 0; t < 4; ++t) row += load4(line + size_t(cols[t]) * 4) * wx[t];
        acc += row * wy[r];
      }
    }
    store4(o, acc, maxv);
  }
}

// ---- tone ----

constexpr int kEncodeCells = 8192;

// Turns linear values into 8-bit sRGB samples by lookup. It is built from encode8_direct, so a
// change to the curve or its rounding there carries over to the table.
struct EncodeTable8 {
  // thresholds[n - 1]: the smallest linear value encoding to sample n, so a
  // sample is the count of thresholds at or below the value; exactly the
  // result of encoding and rounding, without a power per channel.
  float thresholds[255];
  // The count at the start of each of kEncodeCells equal cells of [0, 1]:
  // the search then steps over at most a few thresholds.
  uint8_t start[kEncodeCells + 1];
};

// The reference result that the table reproduces; used for building it, not per pixel.
uint8_t encode8_direct(float v) { return uint8_t(round_clamped(linear_to_srgb(v) * 255.0f, 255.0f)); }

const EncodeTable8& encode_table8() {
  static const EncodeTable8 table = [] {
    EncodeTable8 t{};
    for (int n = 1; n <= 255; ++n) {
      // Bisection over the float's bit pattern (monotonic for non-negatives).
      uint32_t lo = 0, hi = 0x3f800000u;  // 0.0f .. 1.0f
      // The answer stays within lo..hi: 1.0 encodes to 255, so a match exists for each n, and the
      // loop narrows to the first one in about 30 halvings. This relies on the encoding never
      // falling as the value rises.
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        float f;
        std::memcpy(&f, &mid, 4);
        if (encode8_direct(f) >= n) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      std::memcpy(&t.thresholds[n - 1], &lo, 4);
    }
    // One entry more than there are cells, for the upper edge at 1.0.
    for (int c = 0; c <= kEncodeCells; ++c) {
      const float edge = float(c) / float(kEncodeCells);
      t.start[c] = uint8_t(std::upper_bound(t.thresholds, t.thresholds + 255, edge) - t.thresholds);
    }
    return t;
  }();
  return table;
}

inline uint8_t encode8(const EncodeTable8& t, float v) {
  // Negative values and NaN give 0. Together with the next test this keeps the cell index inside
  // the table.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  // One cell lower than the product names, so a product rounded up never
  // starts past a threshold the value has not reached.
  const int cell = std::max(0, int(v * float(kEncodeCells)) - 1);
  // For v = 0.5 the product is 4096, so the search starts from cell 4095 with a count of 187,
  // passes one threshold near 0.4999 and returns 188.
  int n = t.start[cell];
  while (n < 255 && v >= t.thresholds[n]) ++n;
  return uint8_t(n);
}

// The first call builds both tables, whichever depth it asks for. A depth other than 16 gets the
// 256-entry table, so samples used as an index must then fit in 8 bits.
const std::vector<float>& decode_table(int bits) {
  static const std::vector<float> t8 = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(float(i) / 255.0f);
    return t;
  }();
  static const std::vector<float> t16 = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = srgb_to_linear(float(i) / 65535.0f);
    return t;
  }();
  return bits == 16 ? t16 : t8;
}

// Gains for R, G and B, one row per profile number as tone_params assigns them: 0 none, 1 natural,
// 2 vivid, 3 portrait. The two arrays below use the same order.
constexpr float kProfileGain[4][3] = {
    {1.0f, 1.0f, 1.0f},
    {0.92f, 0.92f, 0.92f},
    {1.08f, 1.08f, 1.08f},
    {1.02f * 0.94f, 1.01f * 0.94f, 0.98f * 0.94f},
};
// Strength of the highlight roll-off x / (1 + q * x). Profile 0 has one as well, bringing 1.0 down
// to about 0.847, so running the tone step with neutral settings still changes the picture.
constexpr float kProfileQ[4] = {0.18f, 0.18f * 0.96f, 0.18f * 1.08f, 0.18f};
// Multiplies the user's saturation, so both take effect together.
constexpr float kProfileSaturation[4] = {1.0f, 0.96f, 1.14f, 1.04f};

// T has to match the picture's bit depth. The output has three channels: grey is spread over them
// and alpha is dropped.
template <class T>
void tone_rows(const Image& in, Image& out, const ToneParams& p) {
  const T* src = reinterpret_cast<const T*>(in.pixels.data());
  T* dst = reinterpret_cast<T*>(out.pixels.data());
  const std::vector<float>& dec = decode_table(in.bit_depth);
  // Fetched before the rows start, so the loop just reads the table. It stays null at 16 bits,
  // where each channel is encoded by the formula.
  const EncodeTable8* enc8 = in.bit_depth == 8 ? &encode_table8() : nullptr;
  const uint32_t ch = in.channels;
  parallel_rows(in.height, [&](uint32_t y) {
    const T* s = src + size_t(y) * in.width * ch;
    T* d = dst + size_t(y) * in.width * 3;
    for (uint32_t x = 0; x < in.width; ++x, s += ch, d += 3) {
      std::array<float, 3> lin;
      if (ch >= 3) {
        lin = {dec[s[0]], dec[s[1]], dec[s[2]]};
      } else {
        lin = {dec[s[0]], dec[s[0]], dec[s[0]]};
      }
      const auto v = tone_linear(p, lin);
      for (int c = 0; c < 3; ++c) {
        if (enc8) {
          d[c] = T(encode8(*enc8, v[c]));
        } else {
          d[c] = T(round_clamped(linear_to_srgb(v[c]) * 65535.0f, 65535.0f));
        }
      }
    }
  });
}

// ---- Lanczos-3 ----

struct Taps {
  std::vector<int32_t> first;   // per output index
  std::vector<int32_t> count;   // per output index
  std::vector<float> weights;   // per output index: `width` floats
  // The distance between two outputs' weights, not the number in use: entries past an output's
  // count stay 0.
  int32_t width = 0;
};

// sinc(x) * sinc(x / 3), cut off at 3. The test near zero avoids 0 / 0. The outer parts go
// negative, about -0.135 at 1.5, which is why results are clamped after resizing.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Finds which source samples feed each output sample along one axis, and their weights. Reducing
// 4000 to 1000 gives scale 4, support 12 and room for 25 taps; enlarging gives support 3 and room
// for 7.
Taps lanczos_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = double(in) / double(out);
  // When reducing, the kernel widens with the scale so that it takes in the source pixels between
  // two outputs instead of skipping them, which would show as aliasing. When enlarging it keeps
  // its natural width.
  const double stretch = std::max(1.0, scale);
  const double support = 3.0 * stretch;
  t.width = int32_t(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (uint32_t o = 0; o < out; ++o) {
    // Pixel centres sit at half positions, so both pictures cover the same area. At scale 4,
    // output 0 is centred on 1.5 and, with support 12, uses samples 0 to 13 after the cut at the
    // left edge.
    const double centre = (o + 0.5) * scale - 0.5;
    const int32_t lo = std::max<int32_t>(0, int32_t(std::ceil(centre - support)));
    const int32_t hi = std::min<int32_t>(int32_t(in) - 1, int32_t(std::floor(centre + support)));
    double total = 0;
    int32_t n = 0;
    for (int32_t i = lo; i <= hi && n < t.width; ++i, ++n) {
      w[n] = lanczos3((i - centre) / stretch);
      total += w[n];
    }
    if (n == 0) {  // cannot happen for in >= 1, kept for safety
      n = 1;
      w[0] = 1;
      total = 1;
    }
    t.first[o] = std::min(lo, int32_t(in) - 1);
    t.count[o] = n;
    // Dividing by the total makes the weights sum to 1 even where the picture's edge cuts the
    // kernel short, so borders are neither darkened nor brightened.
    for (int32_t k = 0; k < n; ++k) t.weights[size_t(o) * t.width + k] = float(w[k] / total);
  }
  return t;
}

// Horizontal pass into floats (rows in parallel), then the vertical pass
// into the target, both working on whole pixels.
template <class T, int C>
void lanczos_resize(const Image& in, Image& out) {
  const T* src = reinterpret_cast<const T*>(in.pixels.data());
  T* dst = reinterpret_cast<T*>(out.pixels.data());
  const Taps xt = lanczos_taps(in.width, out.width);
  const Taps yt = lanczos_taps(in.height, out.height);
  const uint32_t ow = out.width;
  // Output width by input height. Kept as unclamped floats, so overshoot from the first pass can
  // still cancel in the second and rounding happens once.
  std::vector<float> mid(size_t(ow) * in.height * C);
  parallel_rows(in.height, [&](uint32_t y) {
    const T* row = src + size_t(y) * in.width * C;
    float* m = mid.data() + size_t(y) * ow * C;
    for (uint32_t x = 0; x < ow; ++x) {
      const float* w = &xt.weights[size_t(x) * xt.width];
      const T* p = row + size_t(xt.first[x]) * C;
      float acc[C] = {};
      for (int32_t k = 0; k < xt.count[x]; ++k, p += C)
        for (int c = 0; c < C; ++c) acc[c] += w[k] * float(p[c]);
      for (int c = 0; c < C; ++c) m[size_t(x) * C + c] = acc[c];
    }
  });
  const float maxv = float(std::numeric_limits<T>::max());
  const size_t line = size_t(ow) * C;
  parallel_rows(out.height, [&](uint32_t y) {
    std::vector<float> acc(line, 0.0f);
    const float* w = &yt.weights[size_t(y) * yt.width];
    // Adds whole source rows one after another rather than walking down columns, so memory is read
    // in order.
    for (int32_t k = 0; k < yt.count[y]; ++k) {
      const float wk = w[k];
      const float* m = mid.data() + size_t(yt.first[y] + k) * line;
      for (size_t i = 0; i < line; ++i) acc[i] += wk * m[i];
    }
    T* o = dst + size_t(y) * line;
    for (size_t i = 0; i < line; ++i) o[i] = T(round_clamped(acc[i], maxv));
  });
}

// Turns the channel count into a template argument, giving the inner loops a fixed length that the
// compiler can unroll.
template <class T>
void lanczos_dispatch(const Image& in, Image& out) {
  switch (in.channels) {
    case 1: lanczos_resize<T, 1>(in, out); break;
    case 2: lanczos_resize<T, 2>(in, out); break;
    case 3: lanczos_resize<T, 3>(in, out); break;
    default: lanczos_resize<T, 4>(in, out); break;
  }
}

// Rounds to the nearest whole number, with negative values and NaN giving 0. Values too large are
// capped first, because converting an out-of-range float to an integer is undefined.
uint32_t round_u32(float v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0f ? UINT32_MAX : uint32_t(std::floor(v + 0.5f));
}

}  // namespace

// ---- step 1 ----

codecs::Image quarter_turn(codecs::Image image, int32_t degrees) {
  // Expresses the turn as an orientation, starting from 1 (upright), and leaves moving the pixels
  // to the code that applies orientations.
  return apply_orientation(std::move(image), orientation_then_clockwise(1, degrees));
}

// ---- step 2 ----

bool rotation_applies(float rotation_degrees) {
  // A turn this small is skipped, since rotating would resample the whole picture and add an alpha
  // channel. NaN and infinity count as no rotation.
  return std::isfinite(rotation_degrees) && std::fabs(rotation_degrees) >= 0.01f;
}

// Works out the output size, the zoom k and the angle's sine and cosine. Without fill, the canvas
// grows to hold the turned picture: 6000 x 4000 at 30 degrees becomes 7197 x 6465.
RotationPlan rotation_plan(uint32_t width, uint32_t height, float rotation_degrees, bool fill) {
  RotationPlan p;
  const float theta = rotation_degrees * kDegToRad;
  p.s = std::sin(theta);
  p.c = std::cos(theta);
  const float W = float(width), H = float(height);
  if (fill) {
    p.width = width;
    p.height = height;
    // The smallest zoom at which the turned picture still covers the original frame, corners
    // included. For 6000 x 4000 at 30 degrees it is 0.866 + 0.5 * 1.5, about 1.616.
    p.k = std::fabs(p.c) + std::fabs(p.s) * std::max(W / H, H / W);
  } else {
    p.width = uint32_t(std::ceil(std::fabs(p.c) * W + std::fabs(p.s) * H));
    p.height = uint32_t(std::ceil(std::fabs(p.s) * W + std::fabs(p.c) * H));
    p.k = 1;
  }
  return p;
}

codecs::Image to_rgba(const codecs::Image& image) {
  if (image.channels == 4) return image;
  Image out = blank_like(image, image.width, image.height, 4);
  const size_t n = size_t(image.width) * image.height;
  const uint32_t ch = image.channels;
  auto convert = [&](auto* dst, const auto* src, auto opaque) {
    parallel_rows(image.height, [&](uint32_t y) {
      const size_t begin = size_t(y) * image.width, end = begin + image.width;
      for (size_t i = begin; i < end && i < n; ++i) {
        const auto* s = src + i * ch;
        auto* d = dst + i * 4;
        if (ch >= 3) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        } else {
          d[0] = d[1] = d[2] = s[0];
        }
        // Grey with alpha keeps its own alpha; pictures without one become opaque, which sets them
        // apart from the transparent corners a rotation adds.
        d[3] = (ch == 2) ? s[1] : opaque;
      }
    });
  };
  if (image.bit_depth == 16) {
    convert(out.samples16(), image.samples16(), uint16_t(65535));
  } else {
    convert(out.pixels.data(), image.pixels.data(), uint8_t(255));
  }
  return out;
}

// Renders one full output row. The source must have four channels of the same sample size as out,
// and out needs room for plan.width * 4 samples.
void rotate_row(const codecs::Image& rgba, const RotationPlan& plan, uint32_t y, uint8_t* out) {
  rotate_span<uint8_t>(rgba, plan, y, 0, plan.width, out);
}
void rotate_row(const codecs::Image& rgba, const RotationPlan& plan, uint32_t y, uint16_t* out) {
  rotate_span<uint16_t>(rgba, plan, y, 0, plan.width, out);
}

namespace {

// The rotation of only the pixels a crop keeps: the same pixels as rotating
// everything and cropping afterwards, without computing or copying the rest.
Image rotate_region(const Image& image, const RotationPlan& plan, const CropRegion& region) {
  // A picture that already has four channels is used in place, because to_rgba would copy it.
  const Image converted = image.channels == 4 ? Image{} : to_rgba(image);
  const Image& rgba = image.channels == 4 ? image : converted;
  Image out = blank_like(rgba, region.width, region.height, 4);
  if (rgba.pixels.empty()) return out;
  parallel_rows(region.height, [&](uint32_t row) {
    // Row and column are given in the full rotated picture's coordinates, since rotate_span
    // measures from that picture's centre and not from the crop's.
    const uint32_t y = region.y + row;
    if (rgba.bit_depth == 16) {
      rotate_span(rgba, plan, y, region.x, region.width, out.samples16() + size_t(row) * region.width * 4);
    } else {
      rotate_span(rgba, plan, y, region.x, region.width, out.pixels.data() + size_t(row) * region.width * 4);
    }
  });
  return out;
}

}  // namespace

codecs::Image free_rotate(const codecs::Image& image, float rotation_degrees, bool fill) {
  const RotationPlan plan = rotation_plan(image.width, image.height, rotation_degrees, fill);
  return rotate_region(image, plan, CropRegion{0, 0, plan.width, plan.height});
}

// ---- step 3 ----

CropRegion crop_region(uint32_t width, uint32_t height, const CropRect& crop) {
  auto axis = [](uint32_t size, float start, float extent, uint32_t& origin, uint32_t& length) {
    // std::round: halves away from zero; values beyond the picture are
    // limited before the conversion (a record not normalised may hold any
    // float).
    auto count = [size](float v) {
      // Turns a fraction of the side into whole pixels between 0 and size. NaN fails the first
      // test and gives 0.
      const float r = std::round(v * float(size));
      return !(r > 0) ? uint64_t{0} : r >= float(size) ? uint64_t{size} : uint64_t(r);
    };
    uint64_t o = count(start);
    uint64_t n = count(extent);
    // A crop starting at the right or bottom edge would otherwise be empty,
    // and an empty picture breaks the resizer and every encoder.
    if (size > 0) o = std::min<uint64_t>(o, size - 1);
    const uint64_t room = o > size ? 0 : size - o;
    // The length is cut to what remains after the origin but is at least 1. On a side of 4000,
    // start 0.9 and extent 0.25 give origin 3600 and length 400. The next line brings the length
    // back to 0 for a side of 0.
    n = std::max<uint64_t>(std::min(n, room), 1);
    n = std::min<uint64_t>(n, size - std::min<uint64_t>(o, size));
    origin = uint32_t(o);
    length = uint32_t(n);
  };
  CropRegion r;
  axis(width, crop.x, crop.width, r.x, r.width);
  axis(height, crop.y, crop.height, r.y, r.height);
  return r;
}

// Copies row by row without checking bounds, so the region must lie inside the picture, as
// crop_region's result does when given the same size.
codecs::Image crop_image(const codecs::Image& image, const CropRegion& region) {
  Image out = blank_like(image, region.width, region.height, image.channels);
  const size_t px = size_t(image.channels) * image.bytes_per_sample();
  for (uint32_t y = 0; y < region.height; ++y)
    std::memcpy(out.pixels.data() + size_t(y) * out.row_bytes(),
                image.pixels.data() + size_t(region.y + y) * image.row_bytes() + size_t(region.x) * px,
                out.row_bytes());
  return out;
}

// ---- step 4 ----

ToneParams tone_params(const Develop& d) {
  ToneParams p;
  // Exposure counts in stops: 1 doubles the light and -1 halves it. The other settings are
  // hundredths, so contrast 25 becomes a factor of 1.25.
  p.gain = std::exp2(d.exposure);
  p.contrast = 1 + d.contrast / 100;
  p.highlights = d.highlights / 100;
  p.shadows = d.shadows / 100;
  p.saturation = 1 + d.saturation / 100;
  p.protection = d.highlight_protection / 100;
  const std::string& t = d.tone_profile;
  // An unknown profile name is treated like none.
  p.profile = t == "natural" ? 1 : t == "vivid" ? 2 : t == "portrait" ? 3 : 0;
  return p;
}

// Compares with a small tolerance, as the parameters come from float arithmetic. render_edits uses
// it to skip the tone step altogether.
bool tone_is_neutral(const ToneParams& p) {
  constexpr float e = 0.0001f;
  return std::fabs(p.gain - 1) < e && std::fabs(p.contrast - 1) < e && std::fabs(p.highlights) < e &&
         std::fabs(p.shadows) < e && std::fabs(p.saturation - 1) < e && p.profile == 0 && std::fabs(p.protection) < e;
}

std::array<float, 3> apply_tone_profile(int profile, float r, float g, float b) {
  const int i = (profile >= 0 && profile <= 3) ? profile : 0;
  std::array<float, 3> v = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    // Contrast can leave values below 0. Cutting them off here also keeps the divisor on the next
    // line at 1 or more.
    float x = std::max(v[c] * kProfileGain[i][c], 0.0f);
    x = x / (1 + kProfileQ[i] * x);
    v[c] = std::clamp(x, 0.0f, 4.0f);
  }
  return v;
}

// Works on linear light, and the order matters: exposure moves values into the ranges that the
// highlight, shadow and protection steps look at, and contrast comes before the profile, which
// removes the negative values it may leave.
std::array<float, 3> tone_linear(const ToneParams& p, std::array<float, 3> v) {
  for (float& x : v) x *= p.gain;
  const float y = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
  // Highlights act above a luminance of 0.5 and shadows below it, growing towards the ends. At
  // 0.75 with highlights -0.4 the factor is 0.8. One factor for the three channels keeps their
  // ratios, and so the hue.
  const float f = 1 + p.highlights * std::clamp(2 * y - 1, 0.0f, 1.0f) + p.shadows * std::clamp(1 - 2 * y, 0.0f, 1.0f);
  for (float& x : v) x *= f;
  if (p.protection > 0) {
    for (float& x : v) {
      // Blends in a soft shoulder, from nothing at 0.72 to full strength at 1.0. With full
      // protection, 1.0 comes out as about 0.632.
      const float w = p.protection * std::clamp((x - 0.72f) / 0.28f, 0.0f, 1.0f);
      x = (1 - std::exp(-x)) * w + x * (1 - w);
    }
  }
  // Mid grey, 0.18, is the fixed point: at contrast 1.5 it stays put while 0.28 becomes 0.33.
  for (float& x : v) x = p.contrast * (x - 0.18f) + 0.18f;
  v = apply_tone_profile(p.profile, v[0], v[1], v[2]);
  const float l = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
  const float m = kProfileSaturation[(p.profile >= 0 && p.profile <= 3) ? p.profile : 0];
  // Moves each channel away from or towards the luminance l; a combined factor of 0 gives grey.
  // The final clamp yields the 0 to 1 range that the encoders expect.
  for (float& x : v) x = std::clamp(l + p.saturation * (x - l) * m, 0.0f, 1.0f);
  return v;
}

// Values at or below the limit, negatives included, take the straight part, so pow is not given a
// negative base. The inverse below does the same.
float srgb_to_linear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f; }

// The result has three channels whatever came in, so the transparency of a rotated picture's
// corners ends here.
codecs::Image apply_tone(const codecs::Image& image, const ToneParams& p) {
  Image out = blank_like(image, image.width, image.height, 3);
  if (image.pixels.empty()) return out;
  if (image.bit_depth == 16) {
    tone_rows<uint16_t>(image, out, p);
  } else {
    tone_rows<uint8_t>(image, out, p);
  }
  return out;
}

// ---- step 5 ----

std::optional<std::array<uint32_t, 2>> resize_target(uint32_t width, uint32_t height, const Resize& r) {
  auto size = resize_size(width, height, r);
  // A size no decoder would accept is no picture to allocate: the request
  // is left unapplied rather than ending the process for memory.
  if (size && uint64_t((*size)[0]) * (*size)[1] > codecs::kDefaultMaxPixels) return std::nullopt;
  return size;
}

// The size arithmetic alone, without the pixel limit that resize_target adds. Returning nothing
// means the picture keeps its size.
std::optional<std::array<uint32_t, 2>> resize_size(uint32_t width, uint32_t height, const Resize& r) {
  const float W = float(width), H = float(height);
  if (r.mode == "percent") {
    const float p = r.value / 100;
    if (!(p > 0) || std::fabs(p - 1) < 0.0001f || (p > 1 && r.no_upscale)) return std::nullopt;
    // At least 1 pixel per side: 10000 x 3 at 10 percent would otherwise round to a height of 0.
    return std::array<uint32_t, 2>{std::max<uint32_t>(round_u32(p * W), 1), std::max<uint32_t>(round_u32(p * H), 1)};
  }
  if (r.mode == "longEdge") {
    const uint32_t n = round_u32(r.value);
    if (n == 0 || (n >= std::max(width, height) && r.no_upscale)) return std::nullopt;
    const float nf = float(n);
    // The long side becomes exactly n and the short side follows the ratio: 6000 x 4000 at 1500
    // gives 1500 x 1000.
    if (width >= height) return std::array<uint32_t, 2>{n, std::max<uint32_t>(round_u32(H * nf / W), 1)};
    return std::array<uint32_t, 2>{std::max<uint32_t>(round_u32(W * nf / H), 1), n};
  }
  return std::nullopt;
}

codecs::Image resize_lanczos3(const codecs::Image& image, uint32_t width, uint32_t height) {
  // lanczos_taps divides by the output size, so a side of 0 is raised to 1.
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  Image out = blank_like(image, width, height, image.channels);
  if (image.pixels.empty()) return out;
  if (image.bit_depth == 16) {
    lanczos_dispatch<uint16_t>(image, out);
  } else {
    lanczos_dispatch<uint8_t>(image, out);
  }
  return out;
}

// ---- the whole render ----

codecs::Image render_edits(codecs::Image image, const Sidecar& sidecar, const std::optional<Resize>& resize) {
  const Transform& t = sidecar.transform;
  // Comes first, because the rotation angle and the crop are applied to the picture as turned
  // here.
  image = quarter_turn(std::move(image), t.orientation_rotation);
  if (rotation_applies(t.rotation)) {
    const RotationPlan plan = rotation_plan(image.width, image.height, t.rotation, t.fill_rotation);
    // The crop's fractions refer to the rotated canvas, so they are resolved against the plan's
    // size. Rotation and crop then run as one step.
    const bool cropped = t.crop && plan.width > 0 && plan.height > 0;
    image = rotate_region(image, plan,
                          cropped ? crop_region(plan.width, plan.height, *t.crop) : CropRegion{0, 0, plan.width, plan.height});
  } else if (t.crop && image.width > 0 && image.height > 0) {
    image = crop_image(image, crop_region(image.width, image.height, *t.crop));
  }
  const ToneParams tone = tone_params(sidecar.develop);
  // When skipped, the picture keeps its channels, so a rotated one leaves this function with alpha
  // if its tone is neutral and without it otherwise.
  if (!tone_is_neutral(tone)) image = apply_tone(image, tone);
  if (resize) {
    // Resizing comes last, so the target applies to the cropped picture. An unchanged size is
    // skipped to save a resampling pass.
    if (auto size = resize_target(image.width, image.height, *resize);
        size && ((*size)[0] != image.width || (*size)[1] != image.height))
      image = resize_lanczos3(image, (*size)[0], (*size)[1]);
  }
  return image;
}

}  // namespace tarvilo
