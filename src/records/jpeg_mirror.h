// Keeps the standard XMP rating and label of a JPEG original in step with its
// record, by replacing the XMP segment and nothing else: the image data is
// never decoded, and the file keeps its modification time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/jpeg_segments.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {

// The 29-byte signature that opens a standard XMP APP1 payload.
std::string_view xmp_signature();

// The one-line packet written into a JPEG that has no XMP of its own.
std::string xmp_rating_label_packet(uint8_t rating, std::string_view label_word);

// "Red", "Blue", ... for the five record labels; "" for none or anything else.
std::string_view xmp_label_word(const std::optional<std::string>& label);

// Brings the standard XMP rating (clamped to 0..5) and label of a .jpg/.jpeg
// photo in step with these; other files succeed untouched. The photo's own
// XMP decides: a photo whose XMP already states them (no rating counting as
// 0, no label as none) is left alone; any other is rewritten. Every other
// property is kept: several packets become one, a property stated in several
// descriptions is set once, a packet without a description gets one. XMP
// that is not XML leaves the photo unchanged and answers an error.
// With report_unreadable false, a photo whose values cannot be read at all
// (not a JPEG, XMP that is not XML) is passed over silently.
Status mirror_rating_and_label(const std::filesystem::path& photo, uint8_t rating,
                               const std::optional<std::string>& label, bool report_unreadable = true);

// The failure texts of set_xmp_in_segments, worded by each caller.
struct XmpSegmentTexts {
  std::string_view unreadable_prefix;  // followed by what is wrong with the XMP
  std::string_view too_large;
};

// Sets properties in a JPEG's standard XMP without losing the rest of it:
// several packets become one (the first one's bytes kept), a property stated
// in several descriptions is set once; a photo without XMP gets
// `fresh_packet`. The one XMP segment then stands right after the Exif
// segment, else after a leading JFIF segment. XMP that is not XML, or a packet that no longer
// fits a segment, fails and leaves `segments` unusable.
Status set_xmp_in_segments(std::vector<JpegSegment>& segments, const std::vector<PropertySetting>& settings,
                           std::string_view fresh_packet, const XmpSegmentTexts& t);

}  // namespace tarvilo
