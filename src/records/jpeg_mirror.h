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

namespace tarvilo {

// The 29-byte signature that opens a standard XMP APP1 payload.
std::string_view xmp_signature();

// The one-line packet written into a JPEG that has no XMP of its own.
std::string xmp_rating_label_packet(uint8_t rating, std::string_view label_word);

// "Red", "Blue", ... for the five record labels; "" for none or anything else.
std::string_view xmp_label_word(const std::optional<std::string>& label);

// Writes rating (clamped to 0..5) and label into the photo's standard XMP
// when the photo is a .jpg/.jpeg file; other files succeed untouched. An
// existing packet keeps every other property; one that cannot be parsed
// leaves the photo unchanged and answers an error.
Status mirror_rating_and_label(const std::filesystem::path& photo, uint8_t rating,
                               const std::optional<std::string>& label);

}  // namespace tarvilo
