// Bounded reader of TIFF structures (TIFF files, TIFF-based RAW files and the
// EXIF block of JPEG/PNG/WebP files). Everything reads from a byte span the
// caller owns; every offset in the data is checked against the span, IFD
// chains are protected against loops, and nothing allocates in proportion to
// a count the file declares without first checking the bytes exist.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarvilo::exif {

enum class ByteOrder : uint8_t { little, big };

// TIFF field types (TIFF 6.0 plus the IFD type of the EXIF/DNG world).
enum TiffType : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6,
  kUndefined = 7, kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11,
  kDouble = 12, kIfdType = 13,
};
// Bytes of one element of a type; 0 for an unknown type.
uint32_t type_size(uint16_t type);

// Tags the code base names.
inline constexpr uint16_t kTagImageWidth = 256;
inline constexpr uint16_t kTagImageLength = 257;
inline constexpr uint16_t kTagBitsPerSample = 258;
inline constexpr uint16_t kTagCompression = 259;
inline constexpr uint16_t kTagPhotometric = 262;
inline constexpr uint16_t kTagMake = 271;
inline constexpr uint16_t kTagModel = 272;
inline constexpr uint16_t kTagStripOffsets = 273;
inline constexpr uint16_t kTagOrientation = 274;
inline constexpr uint16_t kTagSamplesPerPixel = 277;
inline constexpr uint16_t kTagRowsPerStrip = 278;
inline constexpr uint16_t kTagStripByteCounts = 279;
inline constexpr uint16_t kTagPlanarConfig = 284;
inline constexpr uint16_t kTagDateTime = 306;
inline constexpr uint16_t kTagSubIfds = 330;
inline constexpr uint16_t kTagJpegInterchange = 513;        // JPEGInterchangeFormat
inline constexpr uint16_t kTagJpegInterchangeLength = 514;  // JPEGInterchangeFormatLength
inline constexpr uint16_t kTagExifIfd = 34665;
inline constexpr uint16_t kTagGpsIfd = 34853;
inline constexpr uint16_t kTagDateTimeOriginal = 36867;
inline constexpr uint16_t kTagDateTimeDigitized = 36868;
inline constexpr uint16_t kTagMakerNote = 37500;
inline constexpr uint16_t kTagInteropIfd = 40965;

// One 12-byte directory entry. `value_pos` is the absolute position in the
// span where the value bytes begin (inside the entry when they fit in 4
// bytes, else the entry's offset field); `value_size` is count * type size,
// computed in 64 bits so a huge count cannot wrap.
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t raw_offset = 0;  // the entry's last 4 bytes as a number
  uint64_t value_pos = 0;
  uint64_t value_size = 0;
  bool in_bounds = false;   // value_pos + value_size lies inside the span
};

struct TiffIfd {
  uint32_t offset = 0;       // position of the entry count
  std::vector<TiffEntry> entries;
  uint32_t next_offset = 0;  // link to the next IFD of the chain, 0 for none
  const TiffEntry* find(uint16_t tag) const;  // first entry with the tag
};

// Bounds on work a crafted file can ask for: directories may overlap, so the
// number of entries is not limited by the file's size alone.
inline constexpr size_t kMaxChainEntries = 1 << 16;
inline constexpr size_t kMaxTreeDirectories = 256;

// The reader itself: a header and a view of the bytes. Cheap to copy; it
// never owns the bytes.
class TiffReader {
 public:
  // Checks the 8-byte header ("II*\0" or "MM\0*"). BigTIFF is refused.
  static Result<TiffReader> open(std::span<const uint8_t> bytes);

  ByteOrder order() const { return order_; }
  uint32_t first_ifd_offset() const { return first_ifd_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // One directory at `offset`; fails when the count or an entry lies outside
  // the span. Entries whose values lie outside are kept with in_bounds false.
  Result<TiffIfd> read_ifd(uint32_t offset) const;
  // IFD0, IFD1, ... following next links; stops at 0, at an offset already
  // visited (loop), after `max_ifds` or once the chain holds
  // kMaxChainEntries entries. Fails only when IFD0 is unreadable; a broken
  // later link ends the chain.
  Result<std::vector<TiffIfd>> ifd_chain(size_t max_ifds = 64) const;
  // Directories named by tag 330 (SubIFDs) of `ifd`; unreadable ones skipped.
  std::vector<TiffIfd> sub_ifds(const TiffIfd& ifd, size_t max_ifds = 64) const;
  // The directory a pointer tag (34665 EXIF, 34853 GPS, 40965 interop) names,
  // when the entry is LONG or IFD with count 1 and the directory reads.
  std::optional<TiffIfd> pointed_ifd(const TiffIfd& ifd, uint16_t tag) const;
  std::optional<TiffIfd> exif_ifd(const TiffIfd& ifd0) const { return pointed_ifd(ifd0, kTagExifIfd); }

  // Value access; all bounds-checked, nothing when out of range or of a type
  // that does not fit.
  std::span<const uint8_t> value_bytes(const TiffEntry& e) const;  // empty when out of bounds
  // BYTE, SHORT, LONG (and IFD) element `index` as an unsigned number.
  std::optional<uint32_t> unsigned_value(const TiffEntry& e, uint32_t index = 0) const;
  // Every element (BYTE/SHORT/LONG/IFD) up to `max_count` elements.
  std::vector<uint32_t> unsigned_values(const TiffEntry& e, size_t max_count = 65536) const;
  // ASCII bytes up to the first zero byte (the whole value when none).
  std::optional<std::string> ascii_value(const TiffEntry& e) const;
  // RATIONAL/SRATIONAL/FLOAT/DOUBLE/integer element as a double.
  std::optional<double> real_value(const TiffEntry& e, uint32_t index = 0) const;

  uint16_t u16(uint64_t pos) const;  // caller checked bounds
  uint32_t u32(uint64_t pos) const;

 private:
  std::span<const uint8_t> bytes_;
  ByteOrder order_ = ByteOrder::little;
  uint32_t first_ifd_ = 0;
};

// True when the bytes start with a TIFF header (II*\0 or MM\0*).
bool is_tiff_header(std::span<const uint8_t> bytes);

// The TIFF-structured EXIF block inside a container, located from the
// leading bytes: a TIFF file is its own block; JPEG: the first APP1 segment
// starting "Exif\0\0"; PNG: the eXIf chunk; WebP: the EXIF chunk; HEIF: the
// Exif item of the meta box. The span points into `file`. Fails with a text
// when no block is found.
Result<std::span<const uint8_t>> find_exif_block(std::span<const uint8_t> file);

// The primary image's fields, as EXIF readers group them: IFD0 ("TIFF"
// group) and the EXIF sub-IFD ("Exif" group).
struct ExifFields {
  TiffReader reader;
  TiffIfd ifd0;
  std::optional<TiffIfd> exif;
  // The field with `tag`: IFD0 first for the TIFF group, the EXIF IFD for
  // the Exif group.
  const TiffEntry* tiff_field(uint16_t tag) const { return ifd0.find(tag); }
  const TiffEntry* exif_field(uint16_t tag) const { return exif ? exif->find(tag) : nullptr; }
};
Result<ExifFields> read_exif_fields(std::span<const uint8_t> tiff_block);

// EXIF orientation 1..8 of the primary image (tag 274, BYTE/SHORT/LONG) of a
// TIFF-based file or a JPEG/PNG/WebP file's EXIF block; 1 when missing,
// unreadable or out of range.
uint16_t read_exif_orientation(std::span<const uint8_t> file);

// The three date texts of the primary image, raw (trimmed of zero bytes and
// white space), each present only when its field is ASCII. DateTimeOriginal
// and DateTimeDigitized come from the EXIF IFD (or IFD0), DateTime from IFD0
// (or the EXIF IFD).
struct CaptureDates {
  std::optional<std::string> date_time_original;
  std::optional<std::string> date_time_digitized;
  std::optional<std::string> date_time;
};
CaptureDates read_capture_dates(std::span<const uint8_t> file);

// "YYYY:MM:DD HH:MM:SS" as seconds since 1970 taken as UTC; nothing for any
// other text or an invalid date (all zeros included).
std::optional<int64_t> parse_exif_date(std::string_view text);

// Reads at most `max_bytes` from the start of a file (the head holding a
// JPEG's APP1 or a TIFF file's first directories) without touching the rest
// of a large RAW file. OS errors as "text (os error N)".
Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t max_bytes);
inline constexpr size_t kExifHeadBytes = 1 << 20;

// The head of a file that holds its EXIF block: the first `head_bytes`,
// read again further (up to 64 MiB) when a TIFF structure's EXIF directory
// or a HEIF file's Exif item lies past them.
Result<std::vector<uint8_t>> read_exif_head(const std::filesystem::path& path, size_t head_bytes = kExifHeadBytes);

// The EXIF block of a file wherever its container keeps it: JPEG segments
// before the first scan, PNG chunks, RIFF chunks, or the ISO boxes down to
// the Exif item's extent. Only the headers on the way and the block itself
// are read, so a block after megabytes of image data costs a few small
// reads; every step is bounded by the file's size. A TIFF-based file is its
// own block (its head as read_exif_head reads it).
Result<std::vector<uint8_t>> read_exif_block_file(const std::filesystem::path& path);
// The same walk over a file already open, for JPEG, PNG, WebP and HEIF only.
class FileWindow;
Result<std::vector<uint8_t>> read_container_exif_block(FileWindow& file);
// No camera or editor writes more; larger declared blocks are refused.
inline constexpr size_t kMaxExifBlock = 16u << 20;

// Orientation and capture dates of a file, over read_exif_head.
uint16_t read_exif_orientation_file(const std::filesystem::path& path);
CaptureDates read_capture_dates_file(const std::filesystem::path& path);

}  // namespace tarvilo::exif
