// The capture time of a photo: EXIF DateTimeOriginal, else DateTimeDigitized,
// else DateTime, read as if the wall-clock time were UTC.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvilo::browse {

// Seconds since 1970-01-01 00:00:00 of the capture time; absent for every
// problem (no file, no EXIF, no parsable date). Never reads image data.
std::optional<int64_t> read_taken_at(const std::filesystem::path& p);

// "YYYY:MM:DD HH:MM:SS" as UTC seconds; the whole text must match and name a
// real date and time ("0000:00:00 00:00:00" from an unset camera clock does not).
std::optional<int64_t> parse_exif_date_time(std::string_view text);

}  // namespace tarvilo::browse
