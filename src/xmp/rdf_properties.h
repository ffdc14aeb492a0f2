// Sets, replaces or removes properties of the rdf:Description elements of an
// XMP text while every other byte stays as it was: one scan records where
// each property occurs, then only those byte ranges and the start tags of
// the descriptions that change are patched. Used for the rating and label
// mirrored into JPEG files and for NX Studio's files.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "xmp/xml_scanner.h"

namespace tarvilo {

inline constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kXmpNs = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view kPhotoshopNs = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr std::string_view kMicrosoftPhotoNs = "http://ns.microsoft.com/photo/1.0/";

struct PropertySetting {
  std::string ns;
  std::string local;
  std::string prefix;                // preferred when a declaration must be added
  std::optional<std::string> value;  // nullopt removes the property
};

// The rating and label as NX Studio stores them: label number 1..9 with its
// name, rating 0..5.
struct NkscRatingLabel {
  std::optional<std::pair<uint32_t, std::string>> label;
  uint8_t rating = 0;
};

// Why an edit was refused, for callers that word the failure themselves.
enum class RdfEditFault { Xml, NoDescription, Duplicate };
struct RdfEditError {
  RdfEditFault fault = RdfEditFault::Xml;
  std::string detail;  // Xml: what is wrong; Duplicate: the property's local name
};

// Texts beyond this are refused before anything is read: the edit's memory
// is a small multiple of its input, and no XMP packet comes near it.
inline constexpr size_t kMaxRdfText = size_t{16} << 20;

struct RdfEditOptions {
  // A property found in several top-level descriptions takes the value in
  // the first and is removed from the others, instead of failing with
  // Duplicate (as NX Studio's files must).
  bool merge_duplicates = false;
  // A text without a top-level rdf:Description gets one, at the end of its
  // first rdf:RDF (or of its root, inside a new rdf:RDF), instead of failing
  // with NoDescription.
  bool add_missing_description = false;
  // Whole, self-contained descriptions added at the end of the first rdf:RDF.
  std::vector<std::string> extra_descriptions;
};

// The edit with its fault kept apart. The settings are handled in order.
std::expected<std::string, RdfEditError> edit_description_properties(std::string_view text,
                                                                     const std::vector<PropertySetting>& settings,
                                                                     const RdfEditOptions& opts = {});

// Every top-level rdf:Description element of the text as written, with the
// namespace declarations in scope at it added to its start tag, so that it
// can be moved into another packet.
std::expected<std::vector<std::string>, RdfEditError> standalone_descriptions(std::string_view text);

// The values of each property (the settings' values are not used) in the
// top-level descriptions, in document order: the unescaped text, or nullopt
// for a value that is not plain text.
std::expected<std::vector<std::vector<std::optional<std::string>>>, RdfEditError> description_property_values(
    std::string_view text, const std::vector<PropertySetting>& properties);

// The same, with NX Studio's texts for a failure.
Result<std::string> set_description_properties(std::string_view text, const std::vector<PropertySetting>& settings);
std::string rdf_edit_error_text(const RdfEditError& e);

// photoshop:Urgency, xmp:Label, xmp:Rating and MicrosoftPhoto:Rating for NX
// Studio's packet.
Result<std::string> set_rating_label_properties(std::string_view packet, const NkscRatingLabel& rl);

// & < > " ' and CR escaped; line feeds and tabs kept.
std::string escape_xml_text(std::string_view s);

// The document-level check applied to every event before it is handled: one
// root element, nothing but white space outside it. `root_seen` is updated.
// Answers the fault's detail text, or nullopt when the event passes.
std::optional<std::string> check_root_level(const xml::Event& e, size_t open_elements, bool& root_seen);

// "NKSCのXMLを解析できません: " + detail.
std::string xml_error_message(std::string_view detail);

}  // namespace tarvilo
