// The kit's development: LibRaw decodes and demosaics the raw data into
// linear sRGB, then the kit's own looks (white balance by colour temperature,
// exposure, Active D-Lighting, Picture Control) and Little CMS into the
// output profile.
#pragma once
#include <cstdint>
#include <string>

namespace imgsdk {

struct Settings {
  uint64_t quality = 1;       // 1 best, 3 fast (half-size decode allowed)
  double exposure = 0;        // EV
  uint64_t wb_mode = 1;       // 1 as shot
  int64_t wb_temperature = 0; // K, for modes other than 1 and 4096
  double tint = 0;
  uint64_t noise_reduction = 1;
  uint64_t picture_control = 1;
  uint64_t active_d_lighting = 1;
};

struct RawSize {
  uint32_t width = 0;   // as stored, before the orientation
  uint32_t height = 0;
  bool transposed = false;  // orientation 5..8: delivered with the sides swapped
};

// Opens the file with LibRaw to learn its stored size; false when LibRaw
// cannot read it.
bool probe_raw(const std::string& path, RawSize& size);

struct Target {
  uint32_t width = 0;   // the delivered (upright) size
  uint32_t height = 0;
  bool sixteen = false;
  std::string profile;  // ICC profile path; empty: sRGB
};

struct AutoWb {
  int64_t temperature = 0;
  double tint = 0;
};

enum class DevelopError { none, decode, profile, memory };

// Develops into out (target.width * height * 3 samples of 1 or 2 bytes);
// for the automatic white balance it also answers what it measured.
DevelopError develop(const std::string& path, const Settings& settings, const Target& target, void* out,
                     AutoWb* measured);

// Temperature the kit assumes for a white-balance preset; 0 for none.
int64_t preset_temperature(uint64_t mode);

}  // namespace imgsdk
