// The two record readers: from the record file's text and from a value the
// command layer already parsed. Neither normalises.
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "records/json_text.h"
#include "records/sidecar.h"

namespace tarvilo {

namespace {

using Kind = StrictJson::Kind;

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What was found, in the reader's messages.
std::string unexpected(const StrictJson& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Signed: return "integer `" + std::to_string(v.i) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    case Kind::Float:
      if (v.integer_syntax) return "integer `" + v.text + "`";
      return "floating point `" + double_text(v.f) + "`";
    case Kind::String: {
      std::string s;
      append_json_string(s, v.text);
      return "string " + s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const StrictJson& v, std::string_view expected) {
  return fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected) + position_suffix(v.end));
}

std::unexpected<std::string> invalid_value(const StrictJson& v, std::string_view expected) {
  return fail("invalid value: " + unexpected(v) + ", expected " + std::string(expected) + position_suffix(v.end));
}

Result<uint64_t> read_unsigned(const StrictJson& v, uint64_t max, std::string_view type) {
  if (v.kind == Kind::Unsigned) {
    if (v.u > max) return invalid_value(v, type);
    return v.u;
  }
  // Negative, or written as an integer too long for 64 bits: out of range.
  if (v.kind == Kind::Signed || v.integer_syntax) return invalid_value(v, type);
  return invalid_type(v, type);
}

Result<int32_t> read_i32(const StrictJson& v) {
  if (v.kind == Kind::Unsigned) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return invalid_value(v, "i32");
    return static_cast<int32_t>(v.u);
  }
  if (v.kind == Kind::Signed) {
    if (v.i < std::numeric_limits<int32_t>::min()) return invalid_value(v, "i32");
    return static_cast<int32_t>(v.i);
  }
  if (v.integer_syntax) return invalid_value(v, "i32");
  return invalid_type(v, "i32");
}

// The nearest 32-bit float; beyond the float range an infinity (normalising
// clamps it). Spelled out because an out-of-range double-to-float
// conversion is undefined in C++.
float to_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway past FLT_MAX rounds to infinity
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The 32-bit float nearest to the number. Integers convert in one rounding;
// a number read from text is rounded once from its own digits (through a
// double it would be rounded twice and could land on the wrong neighbour).
Result<float> read_f32(const StrictJson& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  if (v.kind == Kind::Unsigned) return static_cast<float>(v.u);
  if (v.kind == Kind::Signed) return static_cast<float>(v.i);
  if (!v.text.empty()) {
    float f = 0;
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), f);
    if (r.ec == std::errc()) return f;
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the float range either way: an infinity or a zero, signed.
      bool negative = v.text.front() == '-';
      float mag = std::fabs(v.f) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
      return negative ? -mag : mag;
    }
  }
  return to_f32(v.as_double());
}

Result<bool> read_bool(const StrictJson& v) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::string> read_string(const StrictJson& v) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  return v.text;
}

// One field of a record: its key, an accepted alternative spelling, and the
// reader that stores its value.
template <class T>
struct Field {
  std::string_view key;
  std::string_view alt;
  std::function<Status(const StrictJson&, T&)> read;
};

// Reads a record from an object (members in the order given, unknown keys
// skipped, repeated record keys refused) or from an array of values in key
// order. `required` fields must all be present (CropRect); otherwise a missing
// field keeps the default of `out`.
template <class T>
Result<T> read_record(const StrictJson& v, std::string_view name, const std::vector<Field<T>>& fields, T out,
                      bool required) {
  std::string expected = "struct " + std::string(name);
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const StrictMember& m : v.members) {
      size_t idx = fields.size();
      for (size_t k = 0; k < fields.size(); ++k)
        if (m.key == fields[k].key || (!fields[k].alt.empty() && m.key == fields[k].alt)) idx = k;
      if (idx == fields.size()) continue;
      if (seen[idx]) return fail("duplicate field `" + std::string(fields[idx].key) + "`" + position_suffix(m.key_end));
      seen[idx] = true;
      if (auto st = fields[idx].read(m.value, out); !st) return fail(st.error());
    }
    if (required) {
      for (size_t k = 0; k < fields.size(); ++k)
        if (!seen[k]) return fail("missing field `" + std::string(fields[k].key) + "`" + position_suffix(v.end));
    }
    return out;
  }
  if (v.kind == Kind::Array) {
    if (v.items.size() > fields.size())
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array" +
                  position_suffix(v.end));
    if (required && v.items.size() < fields.size())
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected " + expected + " with " +
                  std::to_string(fields.size()) + " elements" + position_suffix(v.end));
    for (size_t k = 0; k < v.items.size(); ++k)
      if (auto st = fields[k].read(v.items[k], out); !st) return fail(st.error());
    return out;
  }
  return invalid_type(v, expected);
}

Result<NikonDevelop> read_nikon(const StrictJson& v);
Result<Develop> read_develop(const StrictJson& v);
Result<CropRect> read_crop(const StrictJson& v);
Result<Transform> read_transform(const StrictJson& v);

template <class T, class M>
Field<T> f32_field(std::string_view key, M T::*member) {
  return {key, {}, [member](const StrictJson& v, T& o) -> Status {
            auto r = read_f32(v);
            if (!r) return fail(r.error());
            o.*member = *r;
            return ok();
          }};
}

template <class T>
Field<T> u32_field(std::string_view key, uint32_t T::*member) {
  return {key, {}, [member](const StrictJson& v, T& o) -> Status {
            auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
            if (!r) return fail(r.error());
            o.*member = static_cast<uint32_t>(*r);
            return ok();
          }};
}

const std::vector<Field<NikonDevelop>>& nikon_fields() {
  static const std::vector<Field<NikonDevelop>> f = {
      f32_field("exposure", &NikonDevelop::exposure),
      u32_field("whiteBalance", &NikonDevelop::white_balance),
      u32_field("pictureControl", &NikonDevelop::picture_control),
      u32_field("noiseReduction", &NikonDevelop::noise_reduction),
      u32_field("activeDLighting", &NikonDevelop::active_d_lighting),
  };
  return f;
}

const std::vector<Field<Develop>>& develop_fields() {
  static const std::vector<Field<Develop>> f = {
      {"nikon", {}, [](const StrictJson& v, Develop& o) -> Status {
         if (v.kind == Kind::Null) {
           o.nikon.reset();
           return ok();
         }
         auto r = read_nikon(v);
         if (!r) return fail(r.error());
         o.nikon = *r;
         return ok();
       }},
      f32_field("exposure", &Develop::exposure),
      f32_field("contrast", &Develop::contrast),
      f32_field("highlights", &Develop::highlights),
      f32_field("shadows", &Develop::shadows),
      f32_field("saturation", &Develop::saturation),
      f32_field("highlightProtection", &Develop::highlight_protection),
      {"toneProfile", {}, [](const StrictJson& v, Develop& o) -> Status {
         auto r = read_string(v);
         if (!r) return fail(r.error());
         o.tone_profile = std::move(*r);
         return ok();
       }},
  };
  return f;
}

const std::vector<Field<CropRect>>& crop_fields() {
  static const std::vector<Field<CropRect>> f = {
      f32_field("x", &CropRect::x),
      f32_field("y", &CropRect::y),
      f32_field("width", &CropRect::width),
      f32_field("height", &CropRect::height),
  };
  return f;
}

const std::vector<Field<Transform>>& transform_fields() {
  static const std::vector<Field<Transform>> f = {
      f32_field("rotation", &Transform::rotation),
      {"orientationRotation", {}, [](const StrictJson& v, Transform& o) -> Status {
         auto r = read_i32(v);
         if (!r) return fail(r.error());
         o.orientation_rotation = *r;
         return ok();
       }},
      {"crop", {}, [](const StrictJson& v, Transform& o) -> Status {
         if (v.kind == Kind::Null) {
           o.crop.reset();
           return ok();
         }
         auto r = read_crop(v);
         if (!r) return fail(r.error());
         o.crop = *r;
         return ok();
       }},
      {"fillRotation", {}, [](const StrictJson& v, Transform& o) -> Status {
         auto r = read_bool(v);
         if (!r) return fail(r.error());
         o.fill_rotation = *r;
         return ok();
       }},
  };
  return f;
}

const std::vector<Field<Sidecar>>& sidecar_fields() {
  static const std::vector<Field<Sidecar>> f = {
      {"rating", {}, [](const StrictJson& v, Sidecar& o) -> Status {
         auto r = read_unsigned(v, 255, "u8");
         if (!r) return fail(r.error());
         o.rating = static_cast<uint8_t>(*r);
         return ok();
       }},
      {"label", {}, [](const StrictJson& v, Sidecar& o) -> Status {
         if (v.kind == Kind::Null) {
           o.label.reset();
           return ok();
         }
         auto r = read_string(v);
         if (!r) return fail(r.error());
         o.label = std::move(*r);
         return ok();
       }},
      // Records of earlier releases spell the pick mark in snake case.
      {"selectionStatus", "selection_status", [](const StrictJson& v, Sidecar& o) -> Status {
         auto r = read_string(v);
         if (!r) return fail(r.error());
         o.selection_status = std::move(*r);
         return ok();
       }},
      {"develop", {}, [](const StrictJson& v, Sidecar& o) -> Status {
         auto r = read_develop(v);
         if (!r) return fail(r.error());
         o.develop = std::move(*r);
         return ok();
       }},
      {"transform", {}, [](const StrictJson& v, Sidecar& o) -> Status {
         auto r = read_transform(v);
         if (!r) return fail(r.error());
         o.transform = *r;
         return ok();
       }},
      u32_field("version", &Sidecar::version),
  };
  return f;
}

Result<NikonDevelop> read_nikon(const StrictJson& v) {
  return read_record<NikonDevelop>(v, "NikonDevelop", nikon_fields(), NikonDevelop{}, false);
}
Result<Develop> read_develop(const StrictJson& v) {
  return read_record<Develop>(v, "Develop", develop_fields(), Develop{}, false);
}
Result<CropRect> read_crop(const StrictJson& v) {
  return read_record<CropRect>(v, "CropRect", crop_fields(), CropRect{}, true);
}
Result<Transform> read_transform(const StrictJson& v) {
  return read_record<Transform>(v, "Transform", transform_fields(), Transform{}, false);
}

}  // namespace

Result<Sidecar> sidecar_from_strict(const StrictJson& v) {
  return read_record<Sidecar>(v, "Sidecar", sidecar_fields(), Sidecar{}, false);
}

Result<Sidecar> sidecar_from_text(std::string_view text) {
  // Any JSON number is a value for a float field: one beyond even the
  // double range is an infinity, which normalising clamps like any other.
  auto v = parse_strict_json(text, {.overflow_to_infinity = true});
  if (!v) return fail(v.error());
  return sidecar_from_strict(*v);
}

namespace {

// A record is a few levels deep; a value nested far deeper is refused before
// it is copied, whatever limit the caller's parser had.
template <typename T, typename Read>
Result<T> from_value(const Json& j, Read read) {
  auto v = strict_from_json(j);
  if (!v) return fail(v.error());
  return read(*v);
}

}  // namespace

Result<Sidecar> sidecar_from_json(const Json& j) { return from_value<Sidecar>(j, sidecar_from_strict); }
Result<Develop> develop_from_json(const Json& j) { return from_value<Develop>(j, read_develop); }
Result<Transform> transform_from_json(const Json& j) { return from_value<Transform>(j, read_transform); }
Result<CropRect> crop_rect_from_json(const Json& j) { return from_value<CropRect>(j, read_crop); }
Result<NikonDevelop> nikon_develop_from_json(const Json& j) { return from_value<NikonDevelop>(j, read_nikon); }

}  // namespace tarvilo
