// The kit's development pipeline. Everything between LibRaw and Little CMS
// works on linear sRGB (LibRaw's output with gamma 1), so white balance,
// exposure and the shadow lift are plain multiplications.
#include "develop.h"

#include <lcms2.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace imgsdk {

namespace {

// Rows split over the OpenMP threads LibRaw already runs: threads of our
// own would compete with its spinning workers.
template <class F>
void parallel_rows(uint32_t rows, F&& fn) {
  constexpr uint32_t kBand = 16;
  const int bands = int((rows + kBand - 1) / kBand);
#pragma omp parallel for schedule(dynamic)
  for (int b = 0; b < bands; ++b) fn(uint32_t(b) * kBand, std::min(rows, uint32_t(b + 1) * kBand));
}

void quiet(void*, const char*, const int) {}

// Linear sRGB, upright: LibRaw's own image buffer while nothing resized it.
struct Linear {
  uint32_t width = 0, height = 0;
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> held{nullptr, LibRaw::dcraw_clear_mem};
  std::vector<uint16_t> owned;
  uint16_t* rgb = nullptr;
};

// Planckian locus (Kim et al. cubic fit) as linear sRGB with green = 1.
void temperature_rgb(double kelvin, double rgb[3]) {
  const double t = std::clamp(kelvin, 1667.0, 25000.0);
  const double t2 = t * t, t3 = t2 * t;
  const double x = t <= 4000 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                             : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
  const double x2 = x * x, x3 = x2 * x;
  const double y = t <= 2222   ? -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683
                   : t <= 4000 ? -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867
                               : 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
  const double X = x / y, Y = 1.0, Z = (1 - x - y) / y;
  rgb[0] = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
  rgb[1] = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
  rgb[2] = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
  const double g = std::max(rgb[1], 1e-3);
  for (int c = 0; c < 3; ++c) rgb[c] = std::max(rgb[c], 1e-3) / g;
}

// McCamy's approximation of the correlated colour temperature of a linear
// sRGB colour.
double correlated_temperature(const double rgb[3]) {
  const double X = 0.4124564 * rgb[0] + 0.3575761 * rgb[1] + 0.1804375 * rgb[2];
  const double Y = 0.2126729 * rgb[0] + 0.7151522 * rgb[1] + 0.0721750 * rgb[2];
  const double Z = 0.0193339 * rgb[0] + 0.1191920 * rgb[1] + 0.9503041 * rgb[2];
  const double sum = X + Y + Z;
  if (!(sum > 0)) return 6500;
  const double x = X / sum, y = Y / sum;
  const double n = (x - 0.3320) / (0.1858 - y);
  return std::clamp(449 * n * n * n + 3525 * n * n + 6823.3 * n + 5520.33, 2000.0, 12000.0);
}

constexpr double kReferenceKelvin = 6500;  // LibRaw's daylight balance is D65-neutral

bool decode(const std::string& path, const Settings& s, const Target& target, Linear& out) {
  auto proc = std::make_unique<LibRaw>(0);
  proc->set_dataerror_handler(quiet, nullptr);
  if (proc->open_file(path.c_str()) != LIBRAW_SUCCESS) return false;
  auto& p = proc->imgdata.params;
  p.output_bps = 16;
  p.output_color = 1;  // sRGB primaries
  p.gamm[0] = 1.0;
  p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  p.use_camera_matrix = 1;
  p.use_camera_wb = s.wb_mode == 1 ? 1 : 0;
  p.user_qual = s.quality == 1 ? 3 : 0;
  // Like Nikon's kit, deliver only the quarter-turned photos upright (with
  // their sides swapped); the others, a half turn included, come as stored.
  if ((proc->imgdata.sizes.flip & 4) == 0) p.user_flip = 0;
  // The fast quality may decode at half size when that still covers the
  // delivered size: a quarter of the demosaicing work for previews.
  const auto& sz = proc->imgdata.sizes;
  const uint32_t natural_long = std::max<uint32_t>(sz.width, sz.height);
  if (s.quality != 1 && 2 * std::max(target.width, target.height) <= natural_long) p.half_size = 1;
  static constexpr float kThreshold[5] = {0, 0, 100, 200, 400};
  if (s.noise_reduction <= 4) p.threshold = kThreshold[s.noise_reduction];
  if (proc->unpack() != LIBRAW_SUCCESS || proc->dcraw_process() != LIBRAW_SUCCESS) return false;
  int code = 0;
  libraw_processed_image_t* img = proc->dcraw_make_mem_image(&code);
  if (!img) return false;
  out.held.reset(img);
  if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 16 || img->colors != 3 || img->width == 0 ||
      img->height == 0)
    return false;
  out.width = img->width;
  out.height = img->height;
  out.rgb = reinterpret_cast<uint16_t*>(img->data);
  return true;
}

// Each target pixel is the average of the source area it covers, one axis
// at a time; works for enlargements too (then it repeats source pixels).
struct Span {
  uint32_t first = 0;
  std::vector<float> weights;
};
std::vector<Span> spans(uint32_t src, uint32_t dst) {
  std::vector<Span> out(dst);
  const double scale = double(src) / dst;
  for (uint32_t i = 0; i < dst; ++i) {
    const double a = i * scale, b = std::min<double>(src, (i + 1) * scale);
    const uint32_t first = std::min<uint32_t>(src - 1, uint32_t(a));
    out[i].first = first;
    double total = 0;
    for (uint32_t k = first; k < src && k < b; ++k) {
      const double w = std::min<double>(k + 1, b) - std::max<double>(k, a);
      out[i].weights.push_back(float(w));
      total += w;
    }
    if (out[i].weights.empty() || total <= 0) {
      out[i].weights.assign(1, 1.0f);
      total = 1;
    }
    for (float& w : out[i].weights) w = float(w / total);
  }
  return out;
}

Linear resize(const Linear& in, uint32_t w, uint32_t h) {
  const auto hs = spans(in.width, w), vs = spans(in.height, h);
  std::vector<float> mid(size_t(w) * in.height * 3);
  parallel_rows(in.height, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      const uint16_t* row = &in.rgb[size_t(y) * in.width * 3];
      float* o = &mid[size_t(y) * w * 3];
      for (uint32_t x = 0; x < w; ++x) {
        float acc[3] = {0, 0, 0};
        const Span& sp = hs[x];
        for (size_t k = 0; k < sp.weights.size(); ++k)
          for (int c = 0; c < 3; ++c) acc[c] += sp.weights[k] * row[(sp.first + k) * 3 + c];
        for (int c = 0; c < 3; ++c) o[x * 3 + c] = acc[c];
      }
    }
  });
  Linear out;
  out.width = w;
  out.height = h;
  out.owned.resize(size_t(w) * h * 3);
  out.rgb = out.owned.data();
  parallel_rows(h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      const Span& sp = vs[y];
      uint16_t* o = &out.rgb[size_t(y) * w * 3];
      for (uint32_t i = 0; i < w * 3; ++i) {
        float acc = 0;
        for (size_t k = 0; k < sp.weights.size(); ++k) acc += sp.weights[k] * mid[size_t(sp.first + k) * w * 3 + i];
        o[i] = uint16_t(std::clamp(acc + 0.5f, 0.0f, 65535.0f));
      }
    }
  });
  return out;
}

// Grey world over the pixels that are neither near black nor clipped.
AutoWb measure(const Linear& img, double gains[3]) {
  double sum[3] = {0, 0, 0};
  size_t count = 0;
  const size_t n = size_t(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t* p = &img.rgb[i * 3];
    const uint16_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    if (lo < 64 || hi > 64000) continue;
    for (int c = 0; c < 3; ++c) sum[c] += p[c];
    ++count;
  }
  AutoWb wb{int64_t(kReferenceKelvin), 0};
  gains[0] = gains[1] = gains[2] = 1;
  if (count == 0 || sum[1] <= 0) return wb;
  const double avg[3] = {sum[0] / sum[1], 1.0, sum[2] / sum[1]};
  const double kelvin = correlated_temperature(avg);
  wb.temperature = int64_t(std::lround(kelvin / 10) * 10);
  // Tint: the green left over once the temperature is accounted for.
  double white[3];
  temperature_rgb(kelvin, white);
  const double rb = std::sqrt(std::max(avg[0] / white[0], 1e-6) * std::max(avg[2] / white[2], 1e-6));
  wb.tint = std::clamp(std::round(50.0 * std::log(rb) * 100) / 100, -12.0, 12.0);
  for (int c = 0; c < 3; ++c) gains[c] = avg[c] > 1e-6 ? 1.0 / avg[c] : 1.0;
  return wb;
}

struct Look {
  float gain[3] = {1, 1, 1};
  float saturation = 1;
  float contrast = 1;  // exponent around middle grey
  float lift = 0;      // shadow lift of Active D-Lighting
  bool mono = false;
  float tone[3] = {1, 1, 1};  // colour of a toned monochrome
  bool neutral() const {
    return gain[0] == 1 && gain[1] == 1 && gain[2] == 1 && saturation == 1 && contrast == 1 && lift == 0 && !mono;
  }
};

void picture_control(uint64_t code, Look& look) {
  switch (code) {
    case 3: look.saturation = 0.9f, look.contrast = 0.92f; break;  // neutral
    case 4: look.saturation = 1.35f, look.contrast = 1.1f; break;  // vivid
    case 5: case 24: case 25: case 26: case 27: case 1620: case 1621:  // monochromes
      look.mono = true;
      look.contrast = code == 1620 ? 0.85f : code == 1621 ? 1.15f : 1.0f;
      break;
    case 20: look.mono = true, look.tone[0] = 1.1f, look.tone[2] = 0.8f; break;  // sepia
    case 21: look.mono = true, look.tone[0] = 0.85f, look.tone[2] = 1.15f; break;
    case 22: look.mono = true, look.tone[1] = 0.85f, look.tone[2] = 0.85f; break;
    case 23: look.mono = true, look.tone[1] = 0.9f; break;
    case 6: look.saturation = 0.85f, look.contrast = 0.85f; break;     // flat
    case 1158: look.saturation = 0.95f, look.contrast = 0.95f; break;  // portrait
    case 1171: look.contrast = 1.05f; break;
    case 1223: look.saturation = 1.2f, look.contrast = 1.05f; break;   // landscape
    default:
      if (code >= 8 && code <= 19) look.saturation = 1.1f, look.contrast = 1.05f;  // creative looks
      break;
  }
}

Look make_look(const Settings& s, const double wb_gains[3]) {
  Look look;
  const double ev = std::exp2(s.exposure);
  for (int c = 0; c < 3; ++c) look.gain[c] = float(wb_gains[c] * ev);
  static constexpr float kLift[8] = {0, 0, 0, 0.25f, 0.5f, 0.75f, 1.0f, 0.5f};
  if (s.active_d_lighting <= 7) look.lift = kLift[s.active_d_lighting];
  picture_control(s.picture_control, look);
  return look;
}

void apply_look(Linear& img, const Look& look) {
  if (look.neutral()) return;
  constexpr float kMid = 0.18f;
  constexpr float kShadowEnd = 0.5f;  // the lift fades out towards this luminance
  parallel_rows(img.height, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      uint16_t* p = &img.rgb[size_t(y) * img.width * 3];
      for (uint32_t x = 0; x < img.width; ++x, p += 3) {
        float v[3];
        for (int c = 0; c < 3; ++c) v[c] = p[c] * (1.0f / 65535.0f) * look.gain[c];
        float lum = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
        if (look.lift > 0) {
          const float t = std::min(1.0f, lum / kShadowEnd);
          const float m = 1.0f + look.lift * (1.0f - t) * (1.0f - t);
          for (float& c : v) c *= m;
          lum *= m;
        }
        if (look.mono)
          for (int c = 0; c < 3; ++c) v[c] = lum * look.tone[c];
        else if (look.saturation != 1)
          for (float& c : v) c = std::max(0.0f, lum + look.saturation * (c - lum));
        if (look.contrast != 1)
          for (float& c : v) c = c > 0 ? kMid * std::pow(c / kMid, look.contrast) : 0;
        for (int c = 0; c < 3; ++c) p[c] = uint16_t(std::clamp(v[c] * 65535.0f + 0.5f, 0.0f, 65535.0f));
      }
    }
  });
}

// Linear light to the sRGB curve, 16 bits in and out. Encoding before Little
// CMS lets it join the curves of a matrix-shaper output profile into tables
// instead of evaluating them pixel by pixel.
const std::vector<uint16_t>& srgb_encode_table() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (size_t i = 0; i < t.size(); ++i) {
      const double v = double(i) / 65535.0;
      const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      t[i] = uint16_t(std::lround(std::clamp(e, 0.0, 1.0) * 65535.0));
    }
    return t;
  }();
  return table;
}

// True when the transform from sRGB to the output profile leaves colours
// where they are (the output profile is sRGB, like the kit's own NKsRGB):
// then the sRGB encoding alone is the whole conversion.
bool is_identity(cmsHTRANSFORM xf, bool sixteen) {
  constexpr int kSteps = 9;
  std::vector<uint16_t> in;
  for (int r = 0; r < kSteps; ++r)
    for (int g = 0; g < kSteps; ++g)
      for (int b = 0; b < kSteps; ++b)
        for (int v : {r, g, b}) in.push_back(uint16_t(v * 65535 / (kSteps - 1)));
  const size_t n = in.size() / 3;
  if (sixteen) {
    std::vector<uint16_t> out(in.size());
    cmsDoTransform(xf, in.data(), out.data(), cmsUInt32Number(n));
    for (size_t i = 0; i < in.size(); ++i)
      if (std::abs(int(out[i]) - int(in[i])) > 64) return false;
  } else {
    std::vector<uint8_t> out(in.size());
    cmsDoTransform(xf, in.data(), out.data(), cmsUInt32Number(n));
    for (size_t i = 0; i < in.size(); ++i)
      if (std::abs(int(out[i]) - int((in[i] * 255 + 32767) / 65535)) > 1) return false;
  }
  return true;
}

bool to_output(Linear& img, const Target& target, void* out) {
  cmsHPROFILE in = cmsCreate_sRGBProfile();
  cmsHPROFILE dst =
      target.profile.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromFile(target.profile.c_str(), "r");
  if (!in || !dst) {
    if (in) cmsCloseProfile(in);
    if (dst) cmsCloseProfile(dst);
    return false;
  }
  cmsHTRANSFORM xf = cmsCreateTransform(in, TYPE_RGB_16, dst, target.sixteen ? TYPE_RGB_16 : TYPE_RGB_8,
                                        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  cmsCloseProfile(in);
  cmsCloseProfile(dst);
  if (!xf) return false;
  const bool direct = is_identity(xf, target.sixteen);
  const std::vector<uint16_t>& encode = srgb_encode_table();
  const size_t samples = size_t(img.width) * 3;
  parallel_rows(img.height, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      uint16_t* row = &img.rgb[size_t(y) * samples];
      if (target.sixteen) {
        uint16_t* o = static_cast<uint16_t*>(out) + size_t(y) * samples;
        if (direct) {
          for (size_t i = 0; i < samples; ++i) o[i] = encode[row[i]];
          continue;
        }
        for (size_t i = 0; i < samples; ++i) row[i] = encode[row[i]];
        cmsDoTransform(xf, row, o, img.width);
      } else {
        uint8_t* o = static_cast<uint8_t*>(out) + size_t(y) * samples;
        if (direct) {
          for (size_t i = 0; i < samples; ++i) o[i] = uint8_t((uint32_t(encode[row[i]]) * 255 + 32767) / 65535);
          continue;
        }
        for (size_t i = 0; i < samples; ++i) row[i] = encode[row[i]];
        cmsDoTransform(xf, row, o, img.width);
      }
    }
  });
  cmsDeleteTransform(xf);
  return true;
}

}  // namespace

int64_t preset_temperature(uint64_t mode) {
  switch (mode) {
    case 256: return 3000;   // incandescent
    case 512: return 5200;   // direct sunlight
    case 513: return 8000;   // shade
    case 514: return 6000;   // cloudy
    case 1280: return 5400;  // flash
    case 4096: return 5000;  // automatic: measured when developing
    default: return 0;
  }
}

bool probe_raw(const std::string& path, RawSize& size) {
  auto proc = std::make_unique<LibRaw>(0);
  proc->set_dataerror_handler(quiet, nullptr);
  if (proc->open_file(path.c_str()) != LIBRAW_SUCCESS) return false;
  const auto& s = proc->imgdata.sizes;
  if (s.width == 0 || s.height == 0) return false;
  size.width = s.width;
  size.height = s.height;
  size.transposed = (s.flip & 4) != 0;
  return true;
}

DevelopError develop(const std::string& path, const Settings& s, const Target& target, void* out, AutoWb* measured) {
  try {
    Linear img;
    if (!decode(path, s, target, img)) return DevelopError::decode;
    if (img.width != target.width || img.height != target.height) {
      Linear resized = resize(img, target.width, target.height);
      img = std::move(resized);
    }
    double gains[3] = {1, 1, 1};
    if (s.wb_mode == 4096) {
      const AutoWb wb = measure(img, gains);
      if (measured) *measured = wb;
    } else if (s.wb_mode != 1 && s.wb_temperature > 0) {
      double ref[3], scene[3];
      temperature_rgb(kReferenceKelvin, ref);
      temperature_rgb(double(s.wb_temperature), scene);
      for (int c = 0; c < 3; ++c) gains[c] = ref[c] / scene[c];
    }
    if (s.tint != 0) gains[1] *= std::exp(-s.tint / 50.0);
    apply_look(img, make_look(s, gains));
    if (!to_output(img, target, out)) return DevelopError::profile;
    return DevelopError::none;
  } catch (const std::bad_alloc&) {
    return DevelopError::memory;
  } catch (...) {
    return DevelopError::decode;
  }
}

}  // namespace imgsdk
