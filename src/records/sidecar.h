// The per-photo record: rating, label, pick mark, development and geometry.
// Its two texts are fixed byte for byte (key order and number notation): the
// compact one is hashed into the names of cached images, so any change to it
// renames every cached image; the pretty one is what the record file holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_strict.h"
#include "core/result.h"

namespace tarvilo {

struct NikonDevelop {
  float exposure = 0;
  uint32_t white_balance = 1;
  uint32_t picture_control = 1;
  uint32_t noise_reduction = 1;
  uint32_t active_d_lighting = 1;
  bool operator==(const NikonDevelop&) const = default;
};

struct Develop {
  std::optional<NikonDevelop> nikon;
  float exposure = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float saturation = 0;
  float highlight_protection = 0;
  std::string tone_profile = "standard";
  bool operator==(const Develop&) const = default;
};

struct CropRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const CropRect&) const = default;
};

struct Transform {
  float rotation = 0;
  int32_t orientation_rotation = 0;
  std::optional<CropRect> crop;
  bool fill_rotation = true;
  bool operator==(const Transform&) const = default;
};

struct Sidecar {
  uint8_t rating = 0;
  std::optional<std::string> label;
  std::string selection_status;
  Develop develop;
  Transform transform;
  uint32_t version = 2;
  bool operator==(const Sidecar&) const = default;
};

// Brings every field into its range; idempotent, cannot fail.
Sidecar normalize_sidecar(Sidecar s);

// Compact texts (no white space), identical to the nested objects inside
// sidecar_to_json.
std::string sidecar_to_json(const Sidecar& s);
std::string develop_to_json(const Develop& d);
std::string transform_to_json(const Transform& t);
std::string nikon_develop_to_json(const NikonDevelop& n);
// The record file's text: two-space indentation, no line break at the end.
std::string sidecar_to_pretty_json(const Sidecar& s);

// The record as a JSON value for command answers (same keys and order;
// floats carried as their shortest text).
Json sidecar_to_value(const Sidecar& s);

// Float text of the record format: shortest round-trip digits, plain decimal
// for magnitudes in [1e-6, 1e13), else "1.5e-7" / "1e+13"; non-finite "null".
std::string f32_text(float v);

// Readers. Neither normalises. The text reader takes members in document
// order, refuses repeated record keys and ends its errors with the line and
// column where reading stopped; the value readers carry no position.
Result<Sidecar> sidecar_from_text(std::string_view text);
Result<Sidecar> sidecar_from_json(const Json& j);
Result<Develop> develop_from_json(const Json& j);
Result<Transform> transform_from_json(const Json& j);
Result<CropRect> crop_rect_from_json(const Json& j);
Result<NikonDevelop> nikon_develop_from_json(const Json& j);

// The same readers over the strict value model (shared by both entry points).
Result<Sidecar> sidecar_from_strict(const StrictJson& v);

}  // namespace tarvilo
