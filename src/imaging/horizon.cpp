/*
 * Estimates how far a photo has to be turned to stand level. The display source is decoded, turned
 * upright, fitted to a fixed size and made grey; then strong edge pixels vote for lines in two
 * accumulators, one for near-horizontal and one for near-vertical lines. The best angle of the
 * preferred family is refined and returned with its sign reversed, as a correction. Failures to
 * read or decode are errors, while a picture with no clear line is a success without a value.
 */
#include "imaging/horizon.h"

#include <algorithm>
#include <cmath>

#include "core/atomic_file.h"
#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/focus.h"
#include "imaging/image_ops.h"
#include "imaging/raw.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFitSide = 1024;

// Separable triangle (linear) resampling of 8-bit RGB; the kernel widens
// with the reduction so every source pixel contributes.
codecs::Image resize_triangle(const codecs::Image& in, uint32_t nw, uint32_t nh) {
  // Weights for consecutive source pixels, starting at first.
  struct Tap {
    uint32_t first = 0;
    std::vector<float> w;
  };
  auto taps = [](uint32_t n_in, uint32_t n_out) {
    std::vector<Tap> out(n_out);
    // The support is one source pixel when enlarging and grows with the scale when reducing. For 4
    // pixels into 2, target 0 is centred on 0.5 and weighs pixels 0, 1 and 2 by 0.75, 0.75 and
    // 0.25, which are then divided by their sum of 1.75.
    const double scale = double(n_in) / n_out, support = std::max(1.0, scale);
    for (uint32_t o = 0; o < n_out; ++o) {
      const double centre = (o + 0.5) * scale - 0.5;
      const int lo = std::max(0, int(std::ceil(centre - support)));
      const int hi = std::min(int(n_in) - 1, int(std::floor(centre + support)));
      Tap t;
      t.first = uint32_t(std::min(lo, int(n_in) - 1));
      double total = 0;
      std::vector<double> ws;
      for (int i = lo; i <= hi; ++i) {
        const double w = std::max(0.0, 1 - std::fabs((i - centre) / support));
        ws.push_back(w);
        total += w;
      }
      if (ws.empty() || total <= 0) {
        ws.assign(1, 1.0);
        total = 1;
      }
      for (double w : ws) t.w.push_back(float(w / total));
      out[o] = std::move(t);
    }
    return out;
  };
  const uint32_t ch = in.channels;
  const auto xt = taps(in.width, nw), yt = taps(in.height, nh);
  // The horizontal result stays in floats, so rounding happens only once, after the vertical pass.
  std::vector<float> mid(size_t(nw) * in.height * ch);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* row = in.pixels.data() + size_t(y) * in.width * ch;
    for (uint32_t x = 0; x < nw; ++x)
      for (uint32_t c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < xt[x].w.size(); ++k) acc += xt[x].w[k] * row[(xt[x].first + k) * ch + c];
        mid[(size_t(y) * nw + x) * ch + c] = acc;
      }
  }
  codecs::Image out;
  out.width = nw;
  out.height = nh;
  out.channels = in.channels;
  out.pixels.resize(size_t(nw) * nh * ch);
  for (uint32_t y = 0; y < nh; ++y)
    for (size_t i = 0; i < size_t(nw) * ch; ++i) {
      float acc = 0;
      for (size_t k = 0; k < yt[y].w.size(); ++k) acc += yt[y].w[k] * mid[(yt[y].first + k) * size_t(nw) * ch + i];
      out.pixels[size_t(y) * nw * ch + i] = uint8_t(std::clamp(std::floor(acc + 0.5f), 0.0f, 255.0f));
    }
  return out;
}

// Smaller pictures are enlarged too, 600 x 400 to 1024 x 683, because the gradient and vote limits
// are meant for one scale. Both sides must be non-zero, which horizon_of_image checks.
codecs::Image fit_1024(const codecs::Image& image) {
  if (image.width == kFitSide && image.height == kFitSide) return image;
  const double ratio = std::min(double(kFitSide) / image.width, double(kFitSide) / image.height);
  const uint32_t nw = std::max<uint32_t>(1, uint32_t(std::floor(image.width * ratio + 0.5)));
  const uint32_t nh = std::max<uint32_t>(1, uint32_t(std::floor(image.height * ratio + 0.5)));
  if (nw == image.width && nh == image.height) return image;
  return resize_triangle(image, nw, nh);
}

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
int64_t round_away(float v) { return int64_t(v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f)); }

// The primary image's orientation only when stored as SHORT.
uint32_t short_orientation(std::span<const uint8_t> bytes) {
  auto block = exif::find_exif_block(bytes);
  if (!block) return 1;
  auto fields = exif::read_exif_fields(*block);
  if (!fields) return 1;
  const exif::TiffEntry* e = fields->tiff_field(exif::kTagOrientation);
  if (!e || e->type != exif::kShort) return 1;
  return fields->reader.unsigned_value(*e).value_or(1);
}

}  // namespace

// Subtracting the threshold keeps scattered votes from adding up to a line: counts 5, 90 and 120
// with a threshold of 100 score 20. The test before the subtraction also keeps the unsigned
// difference from wrapping.
std::array<float, kHorizonBins> horizon_bin_scores(const std::vector<uint32_t>& acc, size_t row_width,
                                                   uint32_t threshold) {
  std::array<float, kHorizonBins> scores{};
  for (uint32_t b = 0; b < kHorizonBins; ++b) {
    float s = 0;
    const uint32_t* row = acc.data() + size_t(b) * row_width;
    for (size_t r = 0; r < row_width; ++r)
      if (row[r] > threshold) s += float(row[r] - threshold);
    scores[b] = s;
  }
  return scores;
}

std::optional<double> horizon_angle(const std::vector<uint8_t>& P, uint32_t w, uint32_t h) {
  if (w < 3 || h < 3) return std::nullopt;
  const float S = float(std::min(w, h));
  const uint32_t M = std::max(w, h);
  const size_t width = size_t(3) * M;
  std::array<float, kHorizonBins> sn, cs;
  for (uint32_t b = 0; b < kHorizonBins; ++b) {
    // Bin b stands for b * 0.1 - 10 degrees, so bin 100 is level.
    const float th = (float(b) * 0.1f - 10.0f) * 0.017453292f;
    sn[b] = std::sin(th);
    cs[b] = std::cos(th);
  }
  std::vector<uint32_t> horizontal(kHorizonBins * width, 0), vertical(kHorizonBins * width, 0);
  for (uint32_t y = 1; y + 1 < h; ++y) {
    const uint8_t* up = P.data() + size_t(y - 1) * w;
    const uint8_t* row = P.data() + size_t(y) * w;
    const uint8_t* down = P.data() + size_t(y + 1) * w;
    for (uint32_t x = 1; x + 1 < w; ++x) {
      const float gx = float(2 * row[x + 1] + up[x + 1] + down[x + 1]) - float(2 * row[x - 1] + up[x - 1] + down[x - 1]);
      const float gy = float(2 * down[x] + down[x - 1] + down[x + 1]) - float(2 * up[x] + up[x - 1] + up[x + 1]);
      // Compares squares to save a root: edges with a gradient below 60 do not vote.
      if (gx * gx + gy * gy < 3600.0f) continue;
      // The gradient stands at right angles to its line, hence the 90 degrees. Folding into -90 to
      // 90 gives a line the same angle whichever side of it is brighter.
      float a = std::atan2(gy, gx) * 57.29578f - 90.0f;
      if (a <= -90.0f) a += 180.0f;
      const bool is_horizontal = std::fabs(a) < 45.0f;
      // For the vertical family the tilt is counted from upright: 88 becomes -2 and -88 becomes 2.
      const float t = is_horizontal ? a : (a > 0 ? a - 90.0f : a + 90.0f);
      // Each edge votes for the tilts within 3 degrees of its own, so from 13 on it could not
      // reach the range of 10. A tilt of 2 votes in bins 90 to 150, that is -1 to 5 degrees.
      if (std::fabs(t) >= 13.0f) continue;
      const float lo_f = std::ceil((t - 3.0f + 10.0f) / 0.1f), hi_f = std::floor((t + 3.0f + 10.0f) / 0.1f);
      const int lo = std::max(0, int(lo_f));
      const int hi = std::min(200, hi_f < 0 ? 0 : int(hi_f));
      std::vector<uint32_t>& accumulator = is_horizontal ? horizontal : vertical;
      const float fx = float(x), fy = float(y);
      for (int b = lo; b <= hi; ++b) {
        const float rho = is_horizontal ? cs[b] * fy - sn[b] * fx : sn[b] * fy + cs[b] * fx;
        // The distance can be negative, so it is shifted by M to serve as an index.
        const int64_t r = round_away(rho) + int64_t(M);
        if (r >= 0 && r < int64_t(width)) ++accumulator[size_t(b) * width + size_t(r)];
      }
    }
  }
  const uint32_t T = uint32_t(0.1f * S);
  const auto hs = horizon_bin_scores(horizontal, width, T);
  const auto vs = horizon_bin_scores(vertical, width, T);
  auto peak = [](const std::array<float, kHorizonBins>& s) {
    uint32_t best = 0;
    for (uint32_t b = 0; b < kHorizonBins; ++b)
      if (s[b] >= s[best]) best = b;
    return best;
  };
  const uint32_t hp = peak(hs), vp = peak(vs);
  const std::array<float, kHorizonBins>* chosen = nullptr;
  uint32_t i = 0;
  // Verticals are asked first and need far less: with a short side of 683 they pass at about 137,
  // a horizon at about 1025. Passing either limit also means the peak is above zero, so den below
  // cannot be zero.
  if (vs[vp] >= 0.2f * S) {
    chosen = &vs;
    i = vp;
  } else if (hs[hp] >= 1.5f * S) {
    chosen = &hs;
    i = hp;
  } else {
    return std::nullopt;
  }
  float num = 0, den = 0;
  // The weighted mean around the peak gives a finer angle than one bin. Scores 10, 30 and 20 in
  // bins 119 to 121 give 120.17, a tilt of 2.02 degrees and the answer -2.0.
  for (uint32_t b = i >= 3 ? i - 3 : 0; b <= std::min<uint32_t>(200, i + 3); ++b) {
    num += (*chosen)[b] * float(b);
    den += (*chosen)[b];
  }
  const float c = num / den;
  const double answer = double(round_away((c * 0.1f - 10.0f) * -10.0f)) / 10.0;
  // A larger tilt gives no answer instead of being cut to 3, and no weaker line is tried in its
  // place.
  if (std::fabs(answer) > 3.0) return std::nullopt;
  return answer == 0 ? 0.0 : answer;
}

std::optional<double> horizon_of_image(codecs::Image image, uint32_t orientation) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  // The turn comes before the measurement because a quarter turn would swap the two line families.
  // The resampling reads 8-bit samples, hence the conversion.
  image = apply_orientation(codecs::to_rgb8(image), orientation);
  const codecs::Image fitted = fit_1024(image);
  return horizon_angle(grey8(fitted), fitted.width, fitted.height);
}

Result<std::optional<double>> detect_horizon(const fs::path& path, const CacheLimits& limits) {
  PreviewOptions options;
  options.limits = limits;
  options.prune_after = true;
  auto source = raw_preview(path, options);
  if (!source) return fail(source.error());
  auto text = read_file(*source);
  if (!text) return fail(text.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  auto decoded = codecs::decode_image(bytes);
  if (!decoded) return fail(decoded.error());
  // The orientation is read from the same bytes that were decoded, not from the file at path,
  // which may be a different one.
  return horizon_of_image(std::move(*decoded), short_orientation(bytes));
}

}  // namespace tarvilo
