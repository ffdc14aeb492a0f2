// The XML scanner over a whole document, the unescaping of what it finds,
// and the rdf:Description edits made for the rating mirror and NX Studio.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xmp/rdf_properties.h"
#include "xmp/xml_scanner.h"

namespace {

void scan(std::string_view text) {
  using namespace tarvilo;
  xml::Scanner s(text);
  bool root_seen = false;
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto e = s.next();
    if (!e || !*e) return;
    const xml::Event& ev = **e;
    if (check_root_level(ev, s.open_elements(), root_seen)) return;
    (void)xml::split_qname(ev.name);
    if (ev.kind == xml::EventKind::Text) (void)xml::unescape_xml(ev.content);
    for (const auto& a : ev.attributes) {
      (void)xml::split_qname(a.key);
      (void)xml::unescape_xml(a.raw_value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scan(text);
  const std::vector<PropertySetting> settings = {
      {std::string(kXmpNs), "Rating", "xmp", "3"},
      {std::string(kXmpNs), "Label", "xmp", "Red & <Blue>"},
      {std::string(kMicrosoftPhotoNs), "Rating", "MicrosoftPhoto", std::nullopt},
  };
  if (auto edited = edit_description_properties(text, settings)) scan(*edited);
  else (void)rdf_edit_error_text(edited.error());
  (void)set_description_properties(text, settings);
  // The mirror's lenient edit, with the descriptions of the text brought in
  // again as if from a second packet, and the value reader.
  if (auto moved = standalone_descriptions(text)) {
    RdfEditOptions lenient;
    lenient.merge_duplicates = true;
    lenient.add_missing_description = true;
    lenient.extra_descriptions = std::move(*moved);
    if (auto merged = edit_description_properties(text, settings, lenient)) {
      lenient.extra_descriptions.clear();
      if (!edit_description_properties(*merged, settings, lenient)) std::abort();  // our output reads again
    }
  }
  (void)description_property_values(text, settings);
  (void)set_rating_label_properties(text, {.label = std::pair<uint32_t, std::string>{2, "Red"}, .rating = 4});
  (void)set_rating_label_properties(text, {});
  return 0;
}
