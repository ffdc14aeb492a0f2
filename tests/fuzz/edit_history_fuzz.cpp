// NX Studio's edit history: the span parser, the splicer and the whole merge
// with records that touch every filter and the geometry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "nikon/nksc_edits.h"
#include "nikon/nksc_export.h"

// Hands the same text to each reader in turn. Splicing and filter removal run only when the node
// parse succeeds, while both merges and the two decoders take the text even if it failed. Results
// are discarded, so beyond a crash the only failure is a bad node span.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto nodes = parse_edit_xml(text)) {
    // Spans must be ordered and end within the text; content bounds are compared only for open
    // nodes.
    for (const auto& n : *nodes)
      if (n.start > n.end || n.end > text.size() || (n.is_open && n.content_end < n.content_start)) __builtin_trap();
    (void)apply_entries(text, {integer_element("a", 1), bool_element("filter", true)});
    (void)remove_filter(text, "nikon::WhiteBalance");
  }
  Sidecar plain;
  (void)merge_edit_history(text, plain, std::nullopt, std::nullopt);
  Sidecar full;
  full.develop.nikon = NikonDevelop{0.5f, 4096, 2, 3, 5};
  full.transform.rotation = 2;
  full.transform.orientation_rotation = 90;
  full.transform.crop = CropRect{0.1f, 0.1f, 0.5f, 0.5f};
  (void)merge_edit_history(text, full, std::make_pair(600u, 400u), AutoWb{5000, 1});
  (void)decode_base64(text);
  (void)decode_rating_label_packet(text);
  return 0;
}
