// The JPEG of an export: encoded from the rendered pixels, with the source
// JPEG's EXIF (rewritten for the new pixels), XMP and IPTC carried over as
// the options allow, an ICC profile, and a durable write.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "export/options.h"
#include "export/source_icc.h"
#include "imaging/codecs/image.h"
#include "imaging/jpeg_segments.h"

namespace tarvilo {

// Rewrites one APP1 "Exif" payload in place for a new picture of width x
// height: sizes, Orientation 1, ColorSpace sRGB, interoperability "R98".
// Every offset is checked against the payload; directory loops are refused.
Status rewrite_export_exif(std::vector<uint8_t>& payload, uint32_t width, uint32_t height);

// The same for pixels that keep their orientation and colour space (the
// overwrite): only the sizes.
Status rewrite_exif_sizes(std::vector<uint8_t>& payload, uint32_t width, uint32_t height);

// The thumbnail of IFD1 in an APP1 "Exif" payload replaced by `make()` (a
// picture of the new pixels): the old picture (a JPEG, or one uncompressed
// strip) is cut off the end of the payload or blanked where it lies, and a
// new JPEG appended. When there is nothing to replace it with (an
// uncompressed or unreadable thumbnail, an empty answer, a segment that
// would grow past 64 KB), IFD1 is unlinked instead. Offsets are checked
// against the payload; nothing but IFD1's entries, the link to it and the
// old picture's bytes changes.
enum class ThumbnailOutcome : uint8_t { none, replaced, dropped };
ThumbnailOutcome replace_exif_thumbnail(std::vector<uint8_t>& payload,
                                        const std::function<std::vector<uint8_t>()>& make);
// A picture fitted into 160 x 160 as a JPEG, the usual EXIF thumbnail size;
// empty on failure.
inline constexpr uint32_t kExifThumbnailSide = 160;
std::vector<uint8_t> exif_thumbnail_jpeg(const codecs::Image& picture);

// An XMP APP1 payload without tiff:Orientation: the exported pixels stand
// upright, and a stale value would have them turned twice. Unreadable
// packets come back unchanged.
std::vector<uint8_t> xmp_without_orientation(std::span<const uint8_t> payload);

// APP1 "Exif\0\0", APP1 XMP (standard signature) and APP13 recognisers.
bool is_exif_app1(uint8_t marker, std::span<const uint8_t> payload);
bool is_xmp_app1(uint8_t marker, std::span<const uint8_t> payload);

// Replaces every APP2 ICC_PROFILE segment by `icc` split the standard way;
// with no profile only removes them. New segments follow `insert_at`.
void set_jpeg_icc(JpegMarkerSegments& jpeg, std::optional<std::span<const uint8_t>> icc, size_t insert_at);

// The export profile of a JPEG: none with "remove", the Nikon kit's for
// NEF/NRW, else sRGB.
Result<std::optional<IccBytes>> export_jpeg_profile(const std::filesystem::path& source,
                                                    const MetadataOptions& metadata);

// Encodes, carries metadata from a JPEG source, embeds the profile and
// writes the output durably through an exclusively created temporary.
Status write_export_jpeg_file(const codecs::Image& rendered, const std::filesystem::path& output, int quality,
                              const MetadataOptions& metadata, const std::filesystem::path& source);

// "." + name + ".jpeg-export-<pid>-<n>.tmp" beside the output.
std::filesystem::path jpeg_export_temp_path(const std::filesystem::path& output, uint64_t sequence);

// Writes bytes to a new file created exclusively (failing if the name
// exists), flushed to the device, then renamed over `target`; the temporary
// is removed on any failure. The folder is flushed after the rename.
Status write_exclusive_and_rename(const std::filesystem::path& temp, const std::filesystem::path& target,
                                  std::span<const uint8_t> bytes);

}  // namespace tarvilo
