/*
 * Turns a photo's EXIF fields into short display texts, either as a labelled table or as the few
 * values of an index entry. A path is first parsed into bytes and fields, with a second, longer
 * read when the head is not enough. Each wanted field is then looked up, decoded by its stored
 * type into a Value and formatted by the form chosen for its tag. Missing, out-of-bounds or
 * unknown-typed values end as empty text, which the table uses to drop a row and the index entry
 * to pick a fallback.
 */
#include "exif/summaries.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

namespace tarvilo::exif {

namespace {

// One field's stored values, decoded once by type.
struct Value {
  uint16_t type = 0;
  std::vector<std::string> parts;                      // ASCII
  std::vector<int64_t> ints;                           // BYTE .. SLONG
  std::vector<std::pair<int64_t, int64_t>> fractions;  // RATIONAL, SRATIONAL
  std::vector<double> reals;                           // FLOAT, DOUBLE
  // A view, not a copy: it is valid only while the bytes behind the reader live.
  std::span<const uint8_t> bytes;                      // UNDEFINED
  // False for a type that decode has no case for; plain then gives empty text.
  bool known = true;
};

bool is_unsigned_whole(uint16_t t) { return t == kByte || t == kShort || t == kLong; }
bool is_fraction(uint16_t t) { return t == kRational || t == kSRational; }

// The entry must be in bounds, which entry_of has checked for each caller. One-byte types come
// from the raw bytes, wider ones through the reader, so that the file's byte order is applied.
Value decode(const TiffReader& r, const TiffEntry& e) {
  Value v;
  v.type = e.type;
  const auto b = r.value_bytes(e);
  const uint64_t base = e.value_pos;
  switch (e.type) {
    case kAscii: {
      // Several texts are stored NUL-separated; the terminator of the last
      // one does not start another.
      size_t start = 0;
      // The loop runs one step past the end so that a text without a terminator is still taken.
      // "AB\0CD\0" gives "AB", "CD" and an empty part after the last NUL.
      for (size_t i = 0; i <= b.size(); ++i) {
        if (i == b.size() || b[i] == 0) {
          v.parts.emplace_back(reinterpret_cast<const char*>(b.data()) + start, i - start);
          start = i + 1;
        }
      }
      // Drops just that one trailing part. An empty value, or a lone NUL, thus leaves no parts at
      // all and ends as empty text.
      if (!v.parts.empty() && v.parts.back().empty()) v.parts.pop_back();
      break;
    }
    case kByte:
      for (uint8_t x : b) v.ints.push_back(x);
      break;
    case kSByte:
      // The cast restores the sign before widening: 0xFF becomes -1, not 255.
      for (uint8_t x : b) v.ints.push_back(int8_t(x));
      break;
    case kShort:
    case kSShort:
      for (uint32_t i = 0; i < e.count; ++i) {
        // The index is widened first because a product in 32 bits would wrap for a large count.
        const uint16_t x = r.u16(base + 2 * uint64_t(i));
        v.ints.push_back(e.type == kShort ? int64_t(x) : int64_t(int16_t(x)));
      }
      break;
    case kLong:
    case kSLong:
    case kIfdType:
      for (uint32_t i = 0; i < e.count; ++i) {
        const uint32_t x = r.u32(base + 4 * uint64_t(i));
        v.ints.push_back(e.type == kSLong ? int64_t(int32_t(x)) : int64_t(x));
      }
      // An IFD offset has the same 32-bit unsigned form as LONG, so later checks need to know only
      // one of the two types.
      if (e.type == kIfdType) v.type = kLong;
      break;
    case kRational:
    case kSRational:
      for (uint32_t i = 0; i < e.count; ++i) {
        const uint32_t n = r.u32(base + 8 * uint64_t(i)), d = r.u32(base + 8 * uint64_t(i) + 4);
        if (e.type == kRational) {
          v.fractions.emplace_back(n, d);
        } else {
          // Each half is signed by itself: a stored 0xFFFFFFFF over 3 becomes -1/3.
          v.fractions.emplace_back(int32_t(n), int32_t(d));
        }
      }
      break;
    case kFloat:
      for (uint32_t i = 0; i < e.count; ++i) {
        const uint32_t x = r.u32(base + 4 * uint64_t(i));
        float f;
        std::memcpy(&f, &x, 4);
        v.reals.push_back(f);
      }
      break;
    case kDouble:
      for (uint32_t i = 0; i < e.count; ++i) {
        // The reader yields 32-bit words, so the two halves are put together here: the high word
        // is the second one in a little-endian file and the first one in a big-endian file.
        const uint64_t x = (uint64_t(r.u32(base + 8 * uint64_t(i) + (r.order() == ByteOrder::little ? 4 : 0))) << 32) |
                           r.u32(base + 8 * uint64_t(i) + (r.order() == ByteOrder::little ? 0 : 4));
        double d;
        std::memcpy(&d, &x, 8);
        v.reals.push_back(d);
      }
      break;
    case kUndefined:
      v.bytes = b;
      break;
    default:
      v.known = false;
  }
  return v;
}

// The result is pure printable ASCII whatever the file holds: quotes and backslashes get a
// backslash, and other bytes outside 0x20 to 0x7E become \x and two hex digits, so a UTF-8 "é"
// shows as \xc3\xa9. The loop variable is unsigned because a negative char would index kHex out of
// range.
std::string quoted_text(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

template <class T, class F>
std::string joined(const std::vector<T>& items, F&& text) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  return out;
}

std::string fraction_text(const std::pair<int64_t, int64_t>& f) {
  return std::to_string(f.first) + "/" + std::to_string(f.second);
}

// The division is done in floating point, so a zero denominator does not trap: 1/0 gives infinity
// and 0/0 NaN, and decimal_text has words for both.
double quotient(const std::pair<int64_t, int64_t>& f) { return double(f.first) / double(f.second); }

// The fallback for the other forms when a value has an unexpected type or too few items. It lists
// every item as stored, so a fraction stays "28/10" and is not reduced or divided.
std::string plain(const Value& v) {
  switch (v.type) {
    case kAscii: return joined(v.parts, [](const std::string& p) { return quoted_text(p); });
    case kRational:
    case kSRational: return joined(v.fractions, fraction_text);
    case kFloat:
    case kDouble: return joined(v.reals, decimal_text);
    case kUndefined: {
      static constexpr char kHex[] = "0123456789abcdef";
      if (v.bytes.empty()) return "";
      std::string out = "0x";
      for (uint8_t c : v.bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out;
    }
    default:
      if (!v.known) return "";
      return joined(v.ints, [](int64_t x) { return std::to_string(x); });
  }
}

// Divides each fraction, so 28/10 becomes "2.8". Other types go through plain, which already
// writes floats as decimals.
std::string decimal_form(const Value& v) {
  if (!is_fraction(v.type)) return plain(v);
  return joined(v.fractions, [](const auto& f) { return decimal_text(quotient(f)); });
}

// Times below one second become "1/x": 10/2500 gives "1/250", while 5/2 gives "2.5". Only the
// first fraction is used.
std::string exposure_time_form(const Value& v) {
  if (v.type != kRational || v.fractions.empty()) return plain(v);
  const auto [n, d] = v.fractions[0];
  if (n >= d) return decimal_text(quotient(v.fractions[0]));
  // A zero numerator must be caught before it becomes the divisor below; it is shown as stored,
  // such as "0/5". 0/0 has already left through the test above, as "NaN".
  if (n == 0) return plain(v);
  return "1/" + decimal_text(double(d) / double(n));
}

// Rewrites the first text from "2024:05:01 12:34:56" to "2024-05-01 12:34:56". Anything that does
// not match is shown quoted, as stored.
std::string date_form(const Value& v) {
  if (v.type != kAscii || v.parts.empty()) return plain(v);
  const std::string& t = v.parts[0];
  if (t == "    :  :     :  :  " || t == std::string(19, ' ')) return "unknown";
  // Text after the first 19 characters is ignored. The size test must come first, as the loop and
  // the substr calls index up to position 18.
  if (t.size() >= 19) {
    static constexpr std::string_view pattern = "dddd:dd:dd dd:dd:dd";
    bool ok = true;
    for (size_t i = 0; i < 19 && ok; ++i)
      ok = pattern[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == pattern[i];
    if (ok)
      return t.substr(0, 4) + "-" + t.substr(5, 2) + "-" + t.substr(8, 2) + " " + t.substr(11, 2) + ":" +
             t.substr(14, 2) + ":" + t.substr(17, 2);
  }
  return plain(v);
}

std::string focal_35mm_form(const Value& v) {
  if (is_unsigned_whole(v.type) && !v.ints.empty() && v.ints[0] == 0) return "unknown";
  return plain(v);
}

// An enumeration: names by value, "[reserved <what> <plain>]" otherwise.
template <size_t N>
std::string enum_form(const Value& v, const std::array<std::pair<int64_t, const char*>, N>& names, const char* what) {
  // Only the first value is looked up. The empty check guards that access, since an entry may hold
  // zero items.
  if (!is_unsigned_whole(v.type) || v.ints.empty()) return plain(v);
  for (const auto& [value, name] : names)
    if (value == v.ints[0]) return name;
  // Keeps the number visible for values without a name: metering mode 9 gives "[reserved metering
  // mode 9]".
  return std::string("[reserved ") + what + " " + plain(v) + "]";
}

std::string metering_form(const Value& v) {
  static constexpr std::array<std::pair<int64_t, const char*>, 8> kNames{{{0, "unknown"},
                                                                          {1, "average"},
                                                                          {2, "center-weighted average"},
                                                                          {3, "spot"},
                                                                          {4, "multi-spot"},
                                                                          {5, "pattern"},
                                                                          {6, "partial"},
                                                                          {255, "other"}}};
  return enum_form(v, kNames, "metering mode");
}

std::string program_form(const Value& v) {
  static constexpr std::array<std::pair<int64_t, const char*>, 9> kNames{{{0, "not defined"},
                                                                          {1, "manual"},
                                                                          {2, "normal program"},
                                                                          {3, "aperture priority"},
                                                                          {4, "shutter priority"},
                                                                          {5, "creative program"},
                                                                          {6, "action program"},
                                                                          {7, "portrait mode"},
                                                                          {8, "landscape mode"}}};
  return enum_form(v, kNames, "exposure program");
}

std::string white_balance_form(const Value& v) {
  static constexpr std::array<std::pair<int64_t, const char*>, 2> kNames{
      {{0, "auto white balance"}, {1, "manual white balance"}}};
  return enum_form(v, kNames, "white balance mode");
}

// The value is a set of bit fields: bit 0 is fired, bits 1-2 the return light, bits 3-4 the mode,
// bit 5 no flash function and bit 6 red-eye reduction. 0x19 has bits 0, 3 and 4 set and gives
// "fired, no return light detection function, auto".
std::string flash_form(const Value& v) {
  if (!is_unsigned_whole(v.type) || v.ints.empty()) return plain(v);
  const int64_t f = v.ints[0];
  static constexpr const char* kReturn[] = {", no return light detection function", ", return light status 1 (reserved)",
                                            ", return light not detected", ", return light detected"};
  static constexpr const char* kMode[] = {", auto mode 0 (unknown)", ", forced", ", suppressed", ", auto"};
  std::string out = (f & 1) ? "fired" : "not fired";
  // Masking with 3 keeps the index within the four names, whatever the file stores.
  out += kReturn[(f >> 1) & 3];
  out += kMode[(f >> 3) & 3];
  if (f & 0x20) out += ", no function present";
  if (f & 0x40) out += ", red-eye reduction";
  if (f >= 128) out += ", unknown MSB bits";
  return out;
}

std::string lens_specification_form(const Value& v) {
  // Four fractions are needed: shortest and longest focal length, then the f-number at each. 24/1,
  // 70/1, 28/10, 40/10 gives "24-70 mm, f/2.8-4".
  if (!is_fraction(v.type) || v.fractions.size() < 4) return plain(v);
  const auto& f = v.fractions;
  return decimal_text(quotient(f[0])) + "-" + decimal_text(quotient(f[1])) + " mm, f/" + decimal_text(quotient(f[2])) +
         "-" + decimal_text(quotient(f[3]));
}

enum class Form { text, datetime, exposure, fnumber, plain, decimal_mm, focal35, decimal_ev, metering, program, wb, flash, pixels };

struct RowSpec {
  uint16_t tag;
  Group group;
  const char* label;
  Form form;
};

// The order here is the order of the rows shown. The array size must follow the number of entries:
// with too few, the rest would be zero-filled and carry a null label.
constexpr std::array<RowSpec, 18> kRows{{
    {kTagMake, Group::main, "メーカー", Form::text},
    {kTagModel, Group::main, "モデル", Form::text},
    {kTagDateTimeOriginal, Group::exif, "撮影日時", Form::datetime},
    {kTagExposureTime, Group::exif, "シャッター速度", Form::exposure},
    {kTagFNumber, Group::exif, "絞り値", Form::fnumber},
    {kTagPhotographicSensitivity, Group::exif, "ISO", Form::plain},
    {kTagFocalLength, Group::exif, "焦点距離", Form::decimal_mm},
    {kTagFocalLength35mm, Group::exif, "35mm換算", Form::focal35},
    {kTagExposureBias, Group::exif, "露出補正", Form::decimal_ev},
    {kTagMeteringMode, Group::exif, "測光モード", Form::metering},
    {kTagExposureProgram, Group::exif, "露出プログラム", Form::program},
    {kTagWhiteBalance, Group::exif, "ホワイトバランス", Form::wb},
    {kTagFlash, Group::exif, "フラッシュ", Form::flash},
    {kTagLensModel, Group::exif, "レンズ", Form::text},
    {kTagPixelXDimension, Group::exif, "幅 (px)", Form::pixels},
    {kTagPixelYDimension, Group::exif, "高さ (px)", Form::pixels},
    {kTagSoftware, Group::main, "ソフトウェア", Form::text},
    {kTagCopyright, Group::main, "著作権", Form::text},
}};

// Looks at the tag alone, without its group, so a tag must not be listed twice with different
// forms. A tag without a row is shown plain.
Form form_of(uint16_t tag) {
  for (const auto& r : kRows)
    if (r.tag == tag) return r.form;
  return Form::plain;
}

// The form's text with its unit; "" when the form's text is empty.
std::string display(const Value& v, Form form) {
  // Empty text stays empty instead of becoming a lone " mm", because exif_rows and
  // exif_index_entry test for emptiness.
  auto unit = [](std::string s, const char* before, const char* after) {
    return s.empty() ? s : std::string(before) + s + after;
  };
  switch (form) {
    case Form::text:
    case Form::plain: return plain(v);
    case Form::datetime: return date_form(v);
    case Form::exposure: return unit(exposure_time_form(v), "", " s");
    case Form::fnumber: return unit(decimal_form(v), "f/", "");
    case Form::decimal_mm: return unit(decimal_form(v), "", " mm");
    case Form::focal35: return unit(focal_35mm_form(v), "", " mm");
    case Form::decimal_ev: return unit(decimal_form(v), "", " EV");
    case Form::metering: return metering_form(v);
    case Form::program: return program_form(v);
    case Form::wb: return white_balance_form(v);
    case Form::flash: return flash_form(v);
    case Form::pixels: return unit(plain(v), "", " pixels");
  }
  return "";
}

// A field whose value lies outside the bytes read counts as absent, so decode is not asked to read
// it.
const TiffEntry* entry_of(const ExifFields& f, uint16_t tag, Group group) {
  const TiffEntry* e = group == Group::main ? f.tiff_field(tag) : f.exif_field(tag);
  return e && e->in_bounds ? e : nullptr;
}

bool blank_part(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') return false;
  return true;
}

// A file's parsed EXIF: the head usually holds it; a longer read only when a
// wanted field lies past it.
struct ParsedExif {
  // Kept beside the fields so that whatever they view in the file's bytes lives as long as they
  // do.
  std::vector<uint8_t> bytes;
  ExifFields fields;
};

// Decides whether the first read was enough. A directory that is pointed to but was not parsed, or
// a value cut off by the end of the bytes, means no.
bool complete(const ExifFields& f) {
  if (f.ifd0.find(kTagExifIfd) && !f.exif) return false;
  auto whole = [](const TiffIfd& ifd) {
    for (const auto& e : ifd.entries)
      if (!e.in_bounds && e.value_size <= (1u << 16)) return false;
    return true;
  };
  return whole(f.ifd0) && (!f.exif || whole(*f.exif));
}

// Tries the first 64 KiB, and reads more only if that buffer came back full and its fields are not
// complete.
Result<ParsedExif> parse_file(const std::filesystem::path& path) {
  constexpr size_t kFirstRead = 64 * 1024;
  auto head = read_file_head(path, kFirstRead);
  if (!head) return fail(head.error());
  if (head->size() == kFirstRead) {
    if (auto block = find_exif_block(*head)) {
      // Failures in this first attempt are not reported, as the cut may have caused them; control
      // falls to the longer read. Moving the vector hands over its buffer without relocating it,
      // so views into the bytes stay valid.
      if (auto f = read_exif_fields(*block); f && complete(*f)) return ParsedExif{std::move(*head), *f};
    }
    auto longer = read_exif_head(path);
    if (!longer) return fail(longer.error());
    head = std::move(longer);
  }
  // The bytes go to their final owner before parsing, so the fields are built on the buffer that
  // is returned with them.
  ParsedExif out{std::move(*head), {}};
  auto block = find_exif_block(out.bytes);
  if (!block) return fail(block.error());
  auto f = read_exif_fields(*block);
  if (!f) return fail(f.error());
  out.fields = *f;
  return out;
}

}  // namespace

// Gives the shortest digits that read back as the same double, without an exponent: 2.8 stays
// "2.8" and 50.0 becomes "50".
std::string decimal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits, and the tiniest need over 320
  // characters. Both fit, so the result's error code is not tested.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string exif_field_text(const ExifFields& fields, uint16_t tag, Group group) {
  const TiffEntry* e = entry_of(fields, tag, group);
  if (!e) return "";
  Value v = decode(fields.reader, *e);
  // Blank parts are dropped for these three names, so a make or lens of only spaces ends as empty
  // text and the fallbacks in exif_index_entry apply. exif_rows does not do this and shows such a
  // text in quotes.
  if (v.type == kAscii && (tag == kTagMake || tag == kTagModel || tag == kTagLensModel))
    std::erase_if(v.parts, blank_part);
  return display(v, form_of(tag));
}

std::vector<ExifRow> exif_rows(const ExifFields& fields) {
  std::vector<ExifRow> rows;
  for (const RowSpec& r : kRows) {
    const TiffEntry* e = entry_of(fields, r.tag, r.group);
    if (!e) continue;
    std::string text = display(decode(fields.reader, *e), r.form);
    // An entry can exist and still have no text, for example with an unknown type or zero items;
    // it gets no row.
    if (!text.empty()) rows.push_back({r.label, std::move(text)});
  }
  return rows;
}

ExifIndexEntry exif_index_entry(const ExifFields& fields) {
  ExifIndexEntry out;
  const std::string make = exif_field_text(fields, kTagMake, Group::main);
  const std::string model = exif_field_text(fields, kTagModel, Group::main);
  // A space joins the two names only when both exist. Each keeps its quotes, so "A" and "B" give
  // "A" "B".
  out.camera = make.empty() ? model : model.empty() ? make : make + " " + model;
  out.lens = exif_field_text(fields, kTagLensModel, Group::exif);
  // Without a lens name, the focal and aperture range describes the lens instead. It is formatted
  // directly because that tag has no row in kRows and would come out as plain fractions.
  if (out.lens.empty())
    if (const TiffEntry* e = entry_of(fields, kTagLensSpecification, Group::exif))
      out.lens = lens_specification_form(decode(fields.reader, *e));
  out.focal_length = exif_field_text(fields, kTagFocalLength, Group::exif);
  out.iso = exif_field_text(fields, kTagPhotographicSensitivity, Group::exif);
  out.taken_at = exif_field_text(fields, kTagDateTimeOriginal, Group::exif);
  return out;
}

// The rows own their texts, so they outlive the parsed bytes, which are freed on return.
Result<std::vector<ExifRow>> read_exif_rows(const std::filesystem::path& path) {
  auto parsed = parse_file(path);
  if (!parsed) return fail(parsed.error());
  return exif_rows(parsed->fields);
}

// Any failure becomes nullopt and its reason is dropped; read_exif_rows passes the error on.
std::optional<ExifIndexEntry> read_exif_index_entry(const std::filesystem::path& path) {
  auto parsed = parse_file(path);
  if (!parsed) return std::nullopt;
  return exif_index_entry(parsed->fields);
}

}  // namespace tarvilo::exif
