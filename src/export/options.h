// The options of an export and the choice of the output file's name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "imaging/render_edits.h"

namespace tarvilo {

enum class ExportFormat : uint8_t { jpeg, png, webp, tiff8, tiff16 };

// "jpeg", "png", "webp", "tiff8", "tiff16"; nothing for any other text.
std::optional<ExportFormat> parse_export_format(std::string_view text);
std::string_view export_format_id(ExportFormat format);
// File extension without the dot: jpg, png, webp, tif.
std::string_view export_extension(ExportFormat format);

struct MetadataOptions {
  bool strip_exif = false;
  bool strip_xmp_iptc = true;
  std::optional<std::string> color_profile;  // "remove" embeds no profile
  bool remove_profile() const { return color_profile && *color_profile == "remove"; }
};

// JPEG quality 0..255 clamped to 1..100.
int clamp_quality(int quality);

// The stem of the output name: the file name up to its last "." (a leading
// dot alone does not count), "export" when there is no name or it is not UTF-8.
std::string export_stem(const std::filesystem::path& image);

// <dir>/<stem>.<ext>, or with append_if_exists the first of <stem>.<ext>,
// <stem>_2.<ext>, <stem>_3.<ext> ... that nothing exists under.
std::filesystem::path export_output_path(const std::filesystem::path& image, const std::filesystem::path& dir,
                                         ExportFormat format, bool append_if_exists);

// The output name of an export with append_if_exists, held by an empty
// placeholder created exclusively, so two exports of one name at the same
// time take two names. The writer's rename replaces the placeholder; when
// the export fails, release() removes it.
struct ReservedName {
  std::filesystem::path path;
  bool reserved = false;
  void release() const;
};
Result<ReservedName> reserve_output_path(const std::filesystem::path& image, const std::filesystem::path& dir,
                                         ExportFormat format, bool append_if_exists);

// Refuses an output path that names the source photo itself (same device
// and inode): the writer's rename would destroy the original.
Status refuse_own_source(const std::filesystem::path& image, const std::filesystem::path& output);

}  // namespace tarvilo
