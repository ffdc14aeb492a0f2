// The edit renderer: the one place where a photo's development and geometry
// become pixels (export, in-place overwrite, development previews, the
// histogram and transformed display previews). Steps, in order: quarter
// turns, free rotation (straightening, with or without filling the frame),
// crop, exposure and tone, resize. The geometry matches the front-end's live
// display transforms, so a rendered file shows what the user saw.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "imaging/codecs/image.h"
#include "records/sidecar.h"

namespace tarvilo {

// The resize option of an export: "percent" (value is a percentage) or
// "longEdge" (value is the long side in pixels); any other mode: no resize.
struct Resize {
  std::string mode;
  float value = 0;
  bool no_upscale = false;
};

// Never fails and never touches a file; the input is consumed.
codecs::Image render_edits(codecs::Image image, const Sidecar& sidecar, const std::optional<Resize>& resize);

// ---- The steps, exposed for their callers' tests ----

// 90 clockwise, 180, 270 (= 90 counter-clockwise); degrees taken modulo 360,
// negatives included; other values leave the picture as it is.
codecs::Image quarter_turn(codecs::Image image, int32_t degrees);

// Output size and scale of a free rotation of a width x height picture.
struct RotationPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  float k = 1;  // enlargement (fill) or 1
  float c = 1;  // cos of the angle
  float s = 0;  // sin of the angle
};
RotationPlan rotation_plan(uint32_t width, uint32_t height, float rotation_degrees, bool fill);
// True when the rotation is large enough to be rendered (|r| >= 0.01 deg).
bool rotation_applies(float rotation_degrees);
// The picture as RGBA of its own depth (grey into R, G, B; opaque alpha).
codecs::Image to_rgba(const codecs::Image& image);
// One output row of the rotation of an RGBA picture into `out` (RGBA, same
// depth, plan.width pixels): Catmull-Rom bicubic, transparent black outside.
void rotate_row(const codecs::Image& rgba, const RotationPlan& plan, uint32_t y, uint8_t* out);
void rotate_row(const codecs::Image& rgba, const RotationPlan& plan, uint32_t y, uint16_t* out);
// The whole rotation, rows spread over the process arena.
codecs::Image free_rotate(const codecs::Image& image, float rotation_degrees, bool fill);

struct CropRegion {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The pixel region of a fractional crop on a width x height picture; never
// empty on a non-empty picture (a crop starting at the right or bottom edge
// keeps the last column or row).
CropRegion crop_region(uint32_t width, uint32_t height, const CropRect& crop);
codecs::Image crop_image(const codecs::Image& image, const CropRegion& region);

// The tone step's parameters from a development record.
struct ToneParams {
  float gain = 1;
  float contrast = 1;
  float highlights = 0;
  float shadows = 0;
  float saturation = 1;
  float protection = 0;
  int profile = 0;  // 0 standard, 1 natural, 2 vivid, 3 portrait
};
ToneParams tone_params(const Develop& develop);
bool tone_is_neutral(const ToneParams& p);
// The curve of a tone profile on one pixel's linear values.
std::array<float, 3> apply_tone_profile(int profile, float r, float g, float b);
// Steps 2 to 7 of the tone step on one pixel in linear light (after the sRGB
// decode, before the encode): the values the encoder receives.
std::array<float, 3> tone_linear(const ToneParams& p, std::array<float, 3> linear);
float srgb_to_linear(float v);
float linear_to_srgb(float v);
// RGB of the input's depth with the tone step applied.
codecs::Image apply_tone(const codecs::Image& image, const ToneParams& p);

// The size a Resize asks for, or nothing when it leaves the picture alone
// (also when the size would exceed the decoders' pixel cap).
std::optional<std::array<uint32_t, 2>> resize_target(uint32_t width, uint32_t height, const Resize& resize);
// The same without the cap.
std::optional<std::array<uint32_t, 2>> resize_size(uint32_t width, uint32_t height, const Resize& resize);
// Separable Lanczos-3 resampling to width x height, layout kept. Each output
// sample's centre maps to (o + 0.5) * in / out - 0.5; the kernel is
// stretched by the reduction factor when reducing; taps outside the picture
// are left out and the rest renormalised.
codecs::Image resize_lanczos3(const codecs::Image& image, uint32_t width, uint32_t height);

}  // namespace tarvilo
