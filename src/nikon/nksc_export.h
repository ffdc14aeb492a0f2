// export_nksc: ratings, labels, Nikon development and geometry written into
// the edit files NX Studio keeps beside the photos ("NKSC_PARAM/<file>.nksc"),
// each old file backed up first and replaced only if nobody changed it since
// it was read.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "nikon/export_items.h"
#include "records/sidecar.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {

class CommandTable;

inline constexpr std::string_view kSdcNs = "http://ns.nikon.com/sdc/1.0/";
inline constexpr std::string_view kAstNs = "http://ns.nikon.com/asteroid/1.0/";
inline constexpr std::string_view kAstypeNs = "http://ns.nikon.com/asteroid/types/1.0/";
inline constexpr std::string_view kNineNs = "http://ns.nikon.com/nine/1.0/";

// NX Studio's colour label names 1 to 9.
using NkscLabelNames = std::array<std::string, 9>;

// From "Library/Preferences" under `home` (relative when unset): the language
// from .GlobalPreferences.plist, NX Studio's own names from
// com.nikon.NkFramework.Common.plist. Without the first file the language is
// the process's locale (`locale_language`: LC_ALL, LC_MESSAGES, LANG).
NkscLabelNames nksc_label_names(const std::optional<std::filesystem::path>& home,
                                std::string_view locale_language);
// The same from the process's environment.
NkscLabelNames nksc_label_names_from_environment();

// The record's label as NX Studio numbers it (red 1, yellow 3, green 4,
// blue 6, purple 7) with its name, and the rating.
NkscRatingLabel nksc_rating_label(const Sidecar& record, const NkscLabelNames& names);

// The document written for a photo without an edit file, and the one-line
// packet its rating and label start from.
std::string nksc_template(std::string_view encoded_packet);
std::string empty_rating_label_packet();
// Base64 in 76-character lines joined by "&#xA;".
std::string encode_rating_label_packet(std::string_view packet);
// The inverse: unescaped, white space dropped, strict base64, UTF-8.
Result<std::string> decode_rating_label_packet(std::string_view raw);

// Reading, backups and durable replacement.
Result<std::optional<std::string>> read_nksc_file(const std::filesystem::path& path);
Status backup_nksc(const std::filesystem::path& photo_folder, std::string_view nksc_name, std::string_view content);
std::string backup_failed_message(std::string_view error);
std::string backup_file_name(std::string_view nksc_name, std::string_view content);
std::filesystem::path temp_path_for(const std::filesystem::path& folder, std::string_view name);
// Expected target: nullopt = no expectation; an inner nullopt = absent.
Status write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes,
                          const std::optional<std::optional<std::string>>& expected);

// Answers the photo's dimensions as displayed, or the automatic white
// balance; replaceable so the file logic can be tested without the helper.
struct NkscQueries {
  std::function<Result<std::pair<uint32_t, uint32_t>>(const std::filesystem::path&)> full_size;
  std::function<Result<std::pair<uint32_t, double>>(const std::filesystem::path&)> auto_white_balance;
};
NkscQueries nikon_helper_queries();

// One photo's edit file in line with its normalised record; answers the
// labels of the settings NX Studio did not receive.
Result<std::vector<std::string>> write_nksc(const std::filesystem::path& photo, const NkscRatingLabel& rl,
                                            const Sidecar& record, const NkscQueries& queries);

using NkscExportItem = RecordItem;
struct NkscExportFailure {
  std::filesystem::path image;
  std::string message;
  bool sidecar_saved = false;
};
struct NkscExportWarning {
  std::filesystem::path image;
  std::vector<std::string> items;
};
struct NkscExportResult {
  uint64_t succeeded = 0;
  std::vector<std::filesystem::path> skipped;
  std::vector<NkscExportFailure> failures;
  std::vector<NkscExportWarning> warnings;
};

Result<NkscExportResult> export_nksc_task(const std::vector<NkscExportItem>& items, const NkscQueries& queries);

void register_nksc_export_command(CommandTable& table);

}  // namespace tarvilo
