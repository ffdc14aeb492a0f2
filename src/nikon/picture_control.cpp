// Picture Control presets as NX Studio stores them: a big-endian preset
// record in base64 inside the nikon::PictureControl filter.
#include <array>
#include <cstdint>
#include <string_view>

#include "nikon/nksc_edits.h"

namespace tarvilo {

namespace {

// Selects the record's shape. V0300 and V0310 are both lists of tagged items, V0310 carrying ten
// more items (tags 23 to 32), while V0100 is one flat block with no per-value tags.
enum class Layout { V0300, V0310, V0100 };

// One row per preset, with three separate numbers. The code is what callers look up, the index
// goes into the PictureControl element, and the id is written inside the binary record. FLAT, for
// instance, is found by code 6 but stored with index 12 and id 654, so they can't be swapped.
struct Preset {
  uint32_t code;
  std::string_view name;
  uint32_t index;
  Layout layout;
  uint16_t id;
  // Fills slots 3 to 10 of the value table in item_record, in order. V0100 rows leave this and the
  // fields below at zero because short_record reads only the name and the id.
  std::array<uint16_t, 8> v3_10;
  uint16_t v11;
  // One value repeated in all five slots from 12 to 16.
  uint16_t v12_16;
  uint16_t v18;
  uint16_t v19;
};

constexpr std::array<uint16_t, 8> kStd{0x8c04, 0x8404, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00};

// clang-format off
constexpr Preset kPresets[] = {
  {2, "STANDARD", 2, Layout::V0300, 1, kStd, 0xff04, 0xff01, 0xff0a, 0x8804},
  {3, "NEUTRAL", 3, Layout::V0300, 962, {0x8804, 0x8204, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8404},
  {4, "VIVID", 4, Layout::V0300, 195, {0x9004, 0x8404, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8804},
  {5, "MONOCHROME", 5, Layout::V0300, 1613, {0x8c04, 0x8404, 0x8004, 0x8004, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0xff0a, 0x8804},
  {6, "FLAT", 12, Layout::V0300, 654, {0x8404, 0x8004, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8004},
  {7, "AUTO", 13, Layout::V0300, 719, {0xff04, 0xff04, 0xff04, 0xff04, 0xff04, 0xff04, 0xff00, 0xff00}, 0xff04, 0x8001, 0xff0a, 0xff04},
  {8, "DREAM", 14, Layout::V0300, 2049, {0x7e04, 0x7c04, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x7c04},
  {9, "MORNING", 15, Layout::V0300, 2050, {0x8804, 0x8204, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8404},
  {10, "POP", 16, Layout::V0300, 2051, {0x8c04, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {11, "SUNDAY", 17, Layout::V0300, 2052, {0x8c04, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {12, "SOMBER", 18, Layout::V0300, 2053, {0x9004, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {13, "DRAMA", 19, Layout::V0300, 2054, {0x9004, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {14, "SILENCE", 20, Layout::V0300, 2055, {0x8804, 0x8204, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8404},
  {15, "BLEACH", 21, Layout::V0300, 2056, {0x9004, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {16, "MELANCHOLIC", 22, Layout::V0300, 2057, {0x8804, 0x8204, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8404},
  {17, "PURE", 23, Layout::V0300, 2058, {0x8804, 0x8204, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8404},
  {18, "DENIM", 24, Layout::V0300, 2059, {0x8c04, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {19, "TOY", 25, Layout::V0300, 2060, {0x8c04, 0x8404, 0x8004, 0xff04, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {20, "SEPIA", 26, Layout::V0300, 2061, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0xff00}, 0x9004, 0xff01, 0x850a, 0x8804},
  {21, "BLUE", 27, Layout::V0300, 2062, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0xff00}, 0x9004, 0xff01, 0x850a, 0x8804},
  {22, "RED", 28, Layout::V0300, 2063, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0xff00}, 0x9004, 0xff01, 0x850a, 0x8804},
  {23, "PINK", 29, Layout::V0300, 2064, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0xff00}, 0x9004, 0xff01, 0x850a, 0x8804},
  {24, "CHARCOAL", 30, Layout::V0300, 2065, {0x8804, 0x8204, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0x8a0a, 0x8404},
  {25, "GRAPHITE", 31, Layout::V0300, 2066, {0x9004, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {26, "BINARY", 32, Layout::V0300, 2067, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {27, "CARBON", 33, Layout::V0300, 2068, {0x8c04, 0x8404, 0x8004, 0xff04, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0x8a0a, 0x8804},
  {28, "D2XMODEI", 6, Layout::V0100, 20, {}, 0, 0, 0, 0},
  {29, "D2XMODEII", 7, Layout::V0100, 981, {}, 0, 0, 0, 0},
  {30, "D2XMODEIII", 8, Layout::V0100, 214, {}, 0, 0, 0, 0},
  {32, "FLEXIBLE_COLOR", 40, Layout::V0310, 32, {0x8804, 0x8204, 0xff04, 0xff04, 0xff04, 0xff04, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8404},
  {1158, "PORTRAIT", 10, Layout::V0300, 1158, {0x8804, 0x8004, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8004},
  {1171, "RICH_TONE_PORTRAIT", 37, Layout::V0310, 1171, {0x8804, 0x8404, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8404},
  {1223, "LANDSCAPE", 11, Layout::V0300, 1223, {0x9004, 0x8404, 0x8004, 0x8004, 0x8004, 0x8004, 0xff00, 0xff00}, 0xff04, 0xff01, 0xff0a, 0x8804},
  {1620, "FLAT_MONOCHROME", 38, Layout::V0310, 1620, {0x8c04, 0x8004, 0x8004, 0x8004, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0xff0a, 0x8404},
  {1621, "DEEPTONE_MONOCHROME", 39, Layout::V0310, 1621, {0x8c04, 0x8004, 0x8004, 0x8004, 0xff04, 0xff04, 0x8000, 0x8000}, 0xff04, 0xff01, 0xff0a, 0x8404},
};
// clang-format on

const Preset* find_preset(uint32_t code) {
  // The codes have gaps (30 is followed by 32, then 1158), so the table is searched rather than
  // indexed. Codes must stay unique, since the first match wins.
  for (const Preset& p : kPresets)
    if (p.code == code) return &p;
  return nullptr;
}

// Appends the low n bytes of v, highest first: 0x8c04 with n = 2 gives 8C 04. n may be at most 4,
// as a larger one would shift a 32-bit value by its full width or more.
void put_be(std::string& out, uint32_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// The tag sits in the third of its four bytes, so tag 3 becomes 00 00 03 00. The length is not
// checked against anything; the caller must append exactly that many bytes next, or a reader
// stepping by lengths loses its place.
void item_header(std::string& out, uint32_t tag, uint32_t length) {
  put_be(out, tag * 256, 4);
  put_be(out, length, 4);
}

// Pads the name with zeros to 20 bytes. A longer name would wrap the unsigned subtraction and make
// append throw; the longest one in the table, DEEPTONE_MONOCHROME, has 19 characters.
void name_field(std::string& out, std::string_view name) {
  out += name;
  out.append(20 - name.size(), '\0');
}

// Writes the magic, then items with tags 1 (version), 2 (name) and 3 to 22 (values), and four
// closing zero bytes. That makes 4 + 12 + 28 + 20 * 10 + 4 = 248 bytes for V0300; the V0310 extras
// add 144, for 392.
std::string item_record(const Preset& p) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  std::string r("NCP\0", 4);
  item_header(r, 1, 4);
  r += p.layout == Layout::V0310 ? "0310" : "0300";
  item_header(r, 2, 20);
  name_field(r, p.name);
  // Slot i is written under tag 3 + i, so slot 0 (the id) has tag 3 and slot 19 has tag 22. Moving
  // a slot therefore changes its tag.
  std::array<uint16_t, 20> v{};
  v[0] = p.id;
  v[1] = 0x0000;
  v[2] = 0xff01;
  for (size_t i = 0; i < 8; ++i) v[3 + i] = p.v3_10[i];
  v[11] = p.v11;
  for (size_t i = 12; i <= 16; ++i) v[i] = p.v12_16;
  v[17] = 0x8001;
  v[18] = p.v18;
  v[19] = p.v19;
  for (size_t i = 0; i < 20; ++i) {
    item_header(r, static_cast<uint32_t>(3 + i), 2);
    put_be(r, v[i], 2);
  }
  // The extra tags continue from 22 without a gap: eight two-byte values under 23 to 30, then two
  // longer blocks under 31 and 32.
  if (p.layout == Layout::V0310) {
    constexpr std::array<uint16_t, 8> kExtra = {0xff04, 0xff04, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001};
    for (size_t i = 0; i < 8; ++i) {
      item_header(r, static_cast<uint32_t>(23 + i), 2);
      put_be(r, kExtra[i], 2);
    }
    // The 28 announced bytes are the 24 repeated ones plus the four that follow.
    item_header(r, 31, 28);
    r.append(24, '\x80');
    r += std::string_view("\x01\x01\x01\x00", 4);
    item_header(r, 32, 20);
    // The second byte is already zero, so the view needs its explicit length of 20, which must
    // equal the one in the header above.
    r += std::string_view("\x80\x00\x80\x80\x80\x00\x80\x80\x80\x00\x80\x80\x01\x01\x01\x00\xB2\x01\x80\x01", 20);
  }
  r.append(4, '\0');
  return r;
}

// The 36 written as a length covers everything after it except the four closing zeros: 4 for the
// version, 20 for the name, 2 for the id and 10 fixed bytes. The leading 1 is written as it is,
// not multiplied by 256 as item_header would do.
std::string short_record(const Preset& p) {
  std::string r("NCP\0", 4);
  put_be(r, 1, 4);
  put_be(r, 36, 4);
  r += "0100";
  name_field(r, p.name);
  put_be(r, p.id, 2);
  r += std::string_view("\x00\x80\x82\x80\x80\x80\x80\xFF\xFF\xFF", 10);
  r.append(4, '\0');
  return r;
}

}  // namespace

// An unknown code such as 31 gives nullopt, not a default preset.
std::optional<std::string> picture_control_record(uint32_t code) {
  const Preset* p = find_preset(code);
  if (!p) return std::nullopt;
  return p->layout == Layout::V0100 ? short_record(*p) : item_record(*p);
}

std::optional<std::vector<EditEntry>> picture_control_entries(uint32_t code) {
  const Preset* p = find_preset(code);
  if (!p) return std::nullopt;
  // The dereference relies on the lookup just above: the same code was found, so a record exists.
  // The size element counts the base64 text, not the binary record inside it.
  std::string b = encode_base64_lines(*picture_control_record(code));
  std::string exp = "<Export><ExportData>" + b + "</ExportData><ExportDataSize>" + std::to_string(b.size()) +
                    "</ExportDataSize></Export>";
  // The index is stored here, not the code: FLEXIBLE_COLOR is asked for as 32 and written as 40.
  // V0100 presets share the SavedPicConProcess value 1 with V0300.
  return std::vector<EditEntry>{
      raw_element("Export", std::nullopt, std::move(exp)),
      integer_element("SelectedPictureControl", 0),
      integer_element("AutoContrast", 255),
      integer_element("AutoSaturation", 255),
      integer_element("SelectedPictureControlVersion2", 0),
      integer_element("SavedPicConProcess", p->layout == Layout::V0310 ? 0 : 1),
      integer_element("PictureControl", p->index),
  };
}

}  // namespace tarvilo
