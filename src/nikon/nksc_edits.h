// NX Studio's edit history (the XML document inside an NKSC file's
// nine:NineEdits) edited by splicing: the document is parsed into element
// spans, and only the elements this program owns are replaced or appended,
// so everything NX Studio wrote stays byte for byte.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

// One element of the document, in the order of the start tags; node 0 is
// the root.
struct EditNode {
  std::optional<size_t> parent;
  bool is_open = false;       // start and end tag (false: "<a/>")
  size_t content_start = 0;   // after the start tag's ">" (open elements)
  size_t content_end = 0;     // the end tag's "<" (open elements)
  std::string name;           // qualified name as written
  std::vector<std::pair<std::string, std::string>> attributes;  // values unescaped
  size_t start = 0;           // the start tag's "<"
  size_t end = 0;             // after the end tag's ">" or the "/>"
};

// One wanted child element: matched by name and, when given, by the first
// attribute of that key; `text` is the complete element.
struct EditEntry {
  std::string name;
  std::optional<std::pair<std::string, std::string>> selector;
  std::string text;
};

Result<std::vector<EditNode>> parse_edit_xml(std::string_view text);
Result<std::optional<size_t>> find_unique_child(const std::vector<EditNode>& nodes, std::string_view name,
                                                const std::optional<std::pair<std::string, std::string>>& selector);
Result<std::string> apply_entries(std::string_view element, const std::vector<EditEntry>& entries);
Result<std::string> update_filter(std::string_view filter, bool active, const std::vector<EditEntry>& entries);
Result<std::string> set_filter_parameters(std::string_view doc, std::string_view filter_id,
                                          const std::vector<EditEntry>& entries);
Result<std::string> remove_filter(std::string_view doc, std::string_view filter_id);

// Element builders; values are escaped, attribute values are not.
EditEntry bool_element(std::string_view name, bool v);
EditEntry integer_element(std::string_view name, int64_t v);
EditEntry named_integer(std::string_view element, std::string_view attr, int64_t v);
EditEntry named_float(std::string_view element, std::string_view attr, float v);
EditEntry binary_element(std::string_view base64);
EditEntry data_element(std::string_view id, std::string_view value);
EditEntry raw_element(std::string_view name, std::optional<std::pair<std::string, std::string>> selector,
                      std::string text);

// Shortest decimal that reads back as the same 32-bit float, never with an
// exponent: "3", "-0.5", "0.1", "-0".
std::string format_f32(float v);

// Base64 cut into 60-character lines, each ended by a line feed.
std::string encode_base64_lines(std::string_view bytes);

// The seven Picture Control entries for a Picture Control code, or nullopt
// for a code NX Studio's format is not known for.
std::optional<std::vector<EditEntry>> picture_control_entries(uint32_t code);

// The preset record of a Picture Control code (the bytes before base64).
std::optional<std::string> picture_control_record(uint32_t code);

// The crop's corners in pixels of the oriented, straightened image.
Result<std::array<int32_t, 4>> crop_to_pixels(const Transform& t, uint32_t width, uint32_t height);
// Sets or adds one step of the adjustment history's parameters element.
Result<std::string> upsert_history_step(std::string_view parameters, std::string_view id, bool active,
                                        const std::vector<EditEntry>& entries);
// Straightening, rotation and crop as steps of nikon::NXHistory.
Result<std::string> merge_geometry(std::string_view doc, const Transform& t,
                                   std::optional<std::pair<uint32_t, uint32_t>> full_size);

struct MergedHistory {
  std::string text;
  std::vector<std::string> warnings;
};

struct AutoWb {
  uint32_t color_temperature = 0;
  double tint = 0;
};

// Brings the history in line with the record's Nikon development and
// geometry. Pure: no file, no lock.
Result<MergedHistory> merge_edit_history(const std::optional<std::string>& history, const Sidecar& record,
                                         std::optional<std::pair<uint32_t, uint32_t>> full_size,
                                         std::optional<AutoWb> auto_wb);

}  // namespace tarvilo
