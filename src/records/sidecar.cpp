// Normalising and the two written texts of the record.
#include "records/sidecar.h"

#include <charconv>
#include <cmath>

#include "records/json_text.h"

namespace tarvilo {

// ---------------------------------------------------------------------------
// Normalising

namespace {

// Raise to at least low, then lower to at most high; a NaN takes the bound it
// is compared with, so it ends at low.
float clamp_f32(float v, float low, float high) {
  // Written as negations because every comparison with a NaN is false: a plain v < low would let
  // one through.
  if (!(v >= low)) v = low;
  if (!(v <= high)) v = high;
  return v;
}

// The match is exact and lower case, so "Red" counts as unknown and normalize_sidecar drops it.
bool is_label(std::string_view s) {
  return s == "red" || s == "blue" || s == "green" || s == "yellow" || s == "purple";
}

bool is_tone_profile(std::string_view s) {
  return s == "standard" || s == "natural" || s == "vivid" || s == "portrait";
}

// The accepted codes form no range, so an unlisted one cannot be clamped to a neighbour;
// normalize_sidecar replaces it with 1.
bool is_white_balance(uint32_t v) {
  return v == 1 || v == 256 || v == 512 || v == 513 || v == 514 || v == 1280 || v == 4096;
}

}  // namespace

// Works on its own copy and never fails: each bad value is clamped, replaced by a default or, for
// the label, removed. The selection status and the fill flag pass through as they came.
Sidecar normalize_sidecar(Sidecar s) {
  if (s.rating > 5) s.rating = 5;
  if (s.label && !is_label(*s.label)) s.label.reset();
  if (s.develop.nikon) {
    NikonDevelop& n = *s.develop.nikon;
    // A NaN or an infinity becomes 0 here, whereas the general exposure below sends a NaN to -5
    // and an infinity to the bound on its side.
    n.exposure = std::isfinite(n.exposure) ? clamp_f32(n.exposure, -5.0f, 5.0f) : 0.0f;
    if (!is_white_balance(n.white_balance)) n.white_balance = 1;
    // Codes out of range fall back to 1 instead of the nearest bound: 9 gives 1, not 4. Zero is
    // kept here, but not for the next two settings.
    if (n.noise_reduction > 4) n.noise_reduction = 1;
    if (n.active_d_lighting < 1 || n.active_d_lighting > 7) n.active_d_lighting = 1;
    if (n.picture_control == 0) n.picture_control = 1;
  }
  Develop& d = s.develop;
  d.exposure = clamp_f32(d.exposure, -5.0f, 5.0f);
  d.contrast = clamp_f32(d.contrast, -100.0f, 100.0f);
  d.highlights = clamp_f32(d.highlights, -100.0f, 100.0f);
  d.shadows = clamp_f32(d.shadows, -100.0f, 100.0f);
  d.saturation = clamp_f32(d.saturation, -100.0f, 100.0f);
  d.highlight_protection = clamp_f32(d.highlight_protection, 0.0f, 100.0f);
  if (!is_tone_profile(d.tone_profile)) d.tone_profile = "standard";
  Transform& t = s.transform;
  t.rotation = clamp_f32(t.rotation, -45.0f, 45.0f);
  // A remainder that is never negative, then down to a quarter turn. The
  // remainder of an int32 by 360 cannot overflow when 360 is added.
  int32_t r = ((t.orientation_rotation % 360) + 360) % 360;
  // Rounds down to a quarter turn: -100 becomes 260 above and 180 here, 450 becomes 90.
  t.orientation_rotation = r - r % 90;
  if (t.crop) {
    CropRect& c = *t.crop;
    // The corner is settled first because the size limits below are computed from it. With x at
    // 0.75 a width of 0.5 is cut to 0.25; with x at 1 it ends at 0.
    c.x = clamp_f32(c.x, 0.0f, 1.0f);
    c.y = clamp_f32(c.y, 0.0f, 1.0f);
    // The edge limit is applied last and wins over the minimum size.
    const float min_size = 0.05f;
    float w = c.width;
    if (!(w >= min_size)) w = min_size;
    if (!(w <= 1.0f - c.x)) w = 1.0f - c.x;
    float h = c.height;
    if (!(h >= min_size)) h = min_size;
    if (!(h <= 1.0f - c.y)) h = 1.0f - c.y;
    c.width = w;
    c.height = h;
  }
  // Set whatever version came in, so a normalised record carries 2.
  s.version = 2;
  return s;
}

// ---------------------------------------------------------------------------
// Writing

std::string f32_text(float v) {
  // JSON has no notation for a NaN or an infinity.
  if (!std::isfinite(v)) return "null";
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
  char buf[48];
  // The shortest form of a float takes far fewer than 48 characters, so the conversion cannot run
  // out of room and its error code is not examined.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  // The digits without their point, to be placed anew by the exponent: 12.5 arrives as "1.25e+01"
  // and leaves "125" with exponent 1.
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view et = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!et.empty() && et[0] == '+') et.remove_prefix(1);
  std::from_chars(et.data(), et.data() + et.size(), exp);

  std::string out = negative ? "-" : "";
  // Both zeros compare equal to 0.0f; the sign already written keeps -0.0 distinct.
  if (v == 0.0f) {
    out += "0.0";
    return out;
  }
  // Plain notation covers magnitudes from 1e-6 to just under 1e13; anything else goes to the
  // scientific form at the end.
  if (exp >= -6 && exp <= 12) {
    if (exp < 0) {
      out += "0.";
      // The point's own shift accounts for one place: 0.05 has digits "5" and exponent -2, so one
      // zero is inserted.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // No fraction digits remain, so zeros fill up the integer part: 1500 has digits "15" and
      // needs four places, giving "1500.0". The ".0" keeps it recognisable as a float.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // The digits outnumber the integer places: "125" with two of them gives "12.5".
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent is printed from the parsed number, which sheds the padding zero: "1e-07" becomes
  // "1e-7".
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

namespace {

// Emits objects member by member in either layout; the layouts differ only in
// the white space between tokens.
class Emitter {
 public:
  explicit Emitter(bool pretty) : pretty_(pretty) {}

  void open() {
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  // The depth drops first so that the brace lines up with the line that opened the object.
  // Clearing first_ makes the parent's next key start with a comma, so one flag serves every
  // nesting level.
  void close() {
    --depth_;
    if (pretty_) newline();
    out_ += '}';
    first_ = false;
  }
  // The comma goes before a member, not after, so none trails the last one. Exactly one value must
  // follow: a scalar, or an object begun with open().
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    if (pretty_) newline();
    first_ = false;
    append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  void f32(std::string_view k, float v) {
    key(k);
    out_ += f32_text(v);
  }
  void u64(std::string_view k, uint64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void i64(std::string_view k, int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void null(std::string_view k) {
    key(k);
    out_ += "null";
  }
  // Moves the text out, so this is the last call on an emitter.
  std::string take() { return std::move(out_); }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
  std::string out_;
};

// Writes only the braces and members, so it can stand alone or follow a key() call.
void emit_nikon(Emitter& e, const NikonDevelop& n) {
  e.open();
  e.f32("exposure", n.exposure);
  e.u64("whiteBalance", n.white_balance);
  e.u64("pictureControl", n.picture_control);
  e.u64("noiseReduction", n.noise_reduction);
  e.u64("activeDLighting", n.active_d_lighting);
  e.close();
}

void emit_develop(Emitter& e, const Develop& d) {
  e.open();
  // An absent block is left out altogether, while a missing label or crop is written as null.
  if (d.nikon) {
    e.key("nikon");
    emit_nikon(e, *d.nikon);
  }
  e.f32("exposure", d.exposure);
  e.f32("contrast", d.contrast);
  e.f32("highlights", d.highlights);
  e.f32("shadows", d.shadows);
  e.f32("saturation", d.saturation);
  e.f32("highlightProtection", d.highlight_protection);
  e.str("toneProfile", d.tone_profile);
  e.close();
}

void emit_transform(Emitter& e, const Transform& t) {
  e.open();
  e.f32("rotation", t.rotation);
  e.i64("orientationRotation", t.orientation_rotation);
  if (t.crop) {
    e.key("crop");
    e.open();
    e.f32("x", t.crop->x);
    e.f32("y", t.crop->y);
    e.f32("width", t.crop->width);
    e.f32("height", t.crop->height);
    e.close();
  } else {
    e.null("crop");
  }
  e.boolean("fillRotation", t.fill_rotation);
  e.close();
}

// The order of the calls is the order of the members in the text, in both layouts.
void emit_sidecar(Emitter& e, const Sidecar& s) {
  e.open();
  e.u64("rating", s.rating);
  if (s.label) e.str("label", *s.label);
  else e.null("label");
  e.str("selectionStatus", s.selection_status);
  e.key("develop");
  emit_develop(e, s.develop);
  e.key("transform");
  emit_transform(e, s.transform);
  e.u64("version", s.version);
  e.close();
}

}  // namespace

// These writers do not normalise: values appear as they stand, and a float that is not finite
// comes out as null.
std::string sidecar_to_json(const Sidecar& s) {
  Emitter e(false);
  emit_sidecar(e, s);
  return e.take();
}
std::string develop_to_json(const Develop& d) {
  Emitter e(false);
  emit_develop(e, d);
  return e.take();
}
std::string transform_to_json(const Transform& t) {
  Emitter e(false);
  emit_transform(e, t);
  return e.take();
}
std::string nikon_develop_to_json(const NikonDevelop& n) {
  Emitter e(false);
  emit_nikon(e, n);
  return e.take();
}
std::string sidecar_to_pretty_json(const Sidecar& s) {
  Emitter e(true);
  emit_sidecar(e, s);
  return e.take();
}

// Builds the same members in the same order as emit_sidecar, but as a value instead of text. The
// two are separate code, so a member added to one must be added to the other.
Json sidecar_to_value(const Sidecar& s) {
  Json j = Json::object();
  j["rating"] = s.rating;
  j["label"] = s.label ? Json(*s.label) : Json(nullptr);
  j["selectionStatus"] = s.selection_status;
  Json d = Json::object();
  // Left out when absent, as in emit_develop.
  if (s.develop.nikon) {
    const NikonDevelop& n = *s.develop.nikon;
    Json nj = Json::object();
    nj["exposure"] = json_f32(n.exposure);
    nj["whiteBalance"] = n.white_balance;
    nj["pictureControl"] = n.picture_control;
    nj["noiseReduction"] = n.noise_reduction;
    nj["activeDLighting"] = n.active_d_lighting;
    d["nikon"] = std::move(nj);
  }
  d["exposure"] = json_f32(s.develop.exposure);
  d["contrast"] = json_f32(s.develop.contrast);
  d["highlights"] = json_f32(s.develop.highlights);
  d["shadows"] = json_f32(s.develop.shadows);
  d["saturation"] = json_f32(s.develop.saturation);
  d["highlightProtection"] = json_f32(s.develop.highlight_protection);
  d["toneProfile"] = s.develop.tone_profile;
  j["develop"] = std::move(d);
  Json t = Json::object();
  t["rotation"] = json_f32(s.transform.rotation);
  t["orientationRotation"] = s.transform.orientation_rotation;
  if (s.transform.crop) {
    const CropRect& c = *s.transform.crop;
    t["crop"] = Json{{"x", json_f32(c.x)}, {"y", json_f32(c.y)}, {"width", json_f32(c.width)}, {"height", json_f32(c.height)}};
  } else {
    t["crop"] = nullptr;
  }
  t["fillRotation"] = s.transform.fill_rotation;
  j["transform"] = std::move(t);
  j["version"] = s.version;
  return j;
}

}  // namespace tarvilo
