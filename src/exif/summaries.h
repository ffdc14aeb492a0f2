// EXIF fields as the user reads them: the EXIF panel's labelled rows and the
// five short texts per photo of the EXIF filter. Every field turns into text
// in one fixed display form (its stored values, quoted texts, fractions,
// enumeration names, units); an unusual stored type falls back to the plain
// form instead of failing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "exif/tiff.h"

namespace tarvilo::exif {

enum class Group : uint8_t { main, exif };

// Tags of the summaries beyond those tiff.h names.
inline constexpr uint16_t kTagSoftware = 305;
inline constexpr uint16_t kTagCopyright = 33432;
inline constexpr uint16_t kTagExposureTime = 33434;
inline constexpr uint16_t kTagFNumber = 33437;
inline constexpr uint16_t kTagExposureProgram = 34850;
inline constexpr uint16_t kTagPhotographicSensitivity = 34855;
inline constexpr uint16_t kTagExposureBias = 37380;
inline constexpr uint16_t kTagMeteringMode = 37383;
inline constexpr uint16_t kTagFlash = 37385;
inline constexpr uint16_t kTagFocalLength = 37386;
inline constexpr uint16_t kTagPixelXDimension = 40962;
inline constexpr uint16_t kTagPixelYDimension = 40963;
inline constexpr uint16_t kTagWhiteBalance = 41987;
inline constexpr uint16_t kTagFocalLength35mm = 41989;
inline constexpr uint16_t kTagLensSpecification = 42034;
inline constexpr uint16_t kTagLensModel = 42036;

struct ExifRow {
  std::string label;
  std::string value;
};

struct ExifIndexEntry {
  std::string camera;
  std::string lens;
  std::string focal_length;
  std::string iso;
  std::string taken_at;
};

// The field's display text with its unit, or "" when the field is absent or
// its text is empty. For Make, Model and LensModel, text parts holding only
// spaces, tabs, line breaks or NULs are dropped first.
std::string exif_field_text(const ExifFields& fields, uint16_t tag, Group group);

// The panel's rows in table order (absent and empty fields left out).
std::vector<ExifRow> exif_rows(const ExifFields& fields);
ExifIndexEntry exif_index_entry(const ExifFields& fields);

// The number forms, exposed for tests: shortest round-trip text without
// exponent or trailing ".0" ("NaN", "inf", "-inf" for the odd quotients).
std::string decimal_text(double v);

// From a file: the OS error text when it cannot be read, the reader's text
// when it holds no readable EXIF block.
Result<std::vector<ExifRow>> read_exif_rows(const std::filesystem::path& path);
std::optional<ExifIndexEntry> read_exif_index_entry(const std::filesystem::path& path);

}  // namespace tarvilo::exif
