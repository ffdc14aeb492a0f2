// The primary AF point of Nikon cameras with the 51-point AF system, read
// from the maker note at the start of the photo file (a NEF is a TIFF file;
// a JPEG carries its EXIF block in APP1). Its own bounded byte walk: any
// damage means "no point", never a read outside the data.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace tarvilo {

// Fractions of the frame's width and height from its left and top edges, in
// the sensor's orientation (the EXIF orientation is not applied).
struct AfPoint {
  double x = 0;
  double y = 0;
};

// The calibration of one camera model: image size, the x of the 11 AF
// columns, the y of rows A..E for the three central columns and for the rest.
struct NikonAfLayout {
  double width;
  double height;
  double columns[11];
  double central_rows[5];
  double other_rows[5];
};

// The byte range of a directory entry's value inside `tiff` (offsets from
// its first byte; byte order from its first two bytes).
struct ByteRange {
  size_t offset = 0;
  size_t size = 0;
};
std::optional<ByteRange> find_ifd_entry(std::span<const uint8_t> tiff, uint32_t ifd_offset, uint16_t tag);
std::optional<uint32_t> exif_ifd_offset(std::span<const uint8_t> tiff, uint32_t ifd0_offset);

// (column 0..10, row 0..4) of the primary AF point from a Nikon maker note,
// only for continuous-servo AF with the 51-point phase-detect system.
std::optional<std::pair<uint32_t, uint32_t>> read_nikon_af_info(std::span<const uint8_t> note);
std::optional<std::pair<uint32_t, uint32_t>> af_point_cell(uint32_t number);
AfPoint af_point_position(const NikonAfLayout& layout, uint32_t column, uint32_t row);
// The layout of a model text, compared exactly.
const NikonAfLayout* nikon_af_layout(std::string_view model);

// Over the first bytes of a file (TIFF data or a JPEG).
std::optional<AfPoint> nikon_af_point_from_bytes(std::span<const uint8_t> head);
// Reads at most the first 512 KiB of the photo; every problem answers none.
std::optional<AfPoint> read_nikon_af_point(const std::filesystem::path& photo);

}  // namespace tarvilo
