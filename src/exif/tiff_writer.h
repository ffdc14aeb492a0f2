// Writer of TIFF structures: EXIF blocks (little-endian, header "II", 42,
// first directory at 8) and, for the test generators, whole TIFF-based files
// with sub-directories and embedded data blobs (strips, JPEG previews).
//
// Values are kept little-endian inside the writer and swapped per element
// when writing big-endian, so a directory copied from a big-endian file can
// be written little-endian unchanged in meaning.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "exif/tiff.h"

namespace tarvilo::exif {

struct WriterIfd;

struct WriterEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> data;  // little-endian elements, count * type size bytes
  // Pointer entries: the directories this entry points to (EXIF, GPS,
  // interop: one; SubIFDs: several). Written as LONG offsets.
  std::vector<WriterIfd> children;
  // Blob entries: bytes placed in the file whose offsets this entry holds
  // (StripOffsets, JPEGInterchangeFormat, ...).
  std::vector<std::vector<uint8_t>> blobs;
  // Deliberate faults for malformed test files: a stored count or offset
  // other than the true one.
  std::optional<uint32_t> stored_count;
  std::optional<uint32_t> stored_offset;
};

struct WriterIfd {
  std::vector<WriterEntry> entries;
  bool keep_order = false;  // write entries as added instead of sorted by tag

  WriterIfd& add(WriterEntry e);
  WriterIfd& remove(uint16_t tag);
  WriterEntry* find(uint16_t tag);

  WriterIfd& add_byte(uint16_t tag, std::vector<uint8_t> values);
  WriterIfd& add_short(uint16_t tag, std::vector<uint16_t> values);
  WriterIfd& add_long(uint16_t tag, std::vector<uint32_t> values);
  WriterIfd& add_rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values);
  WriterIfd& add_ascii(uint16_t tag, std::string_view text);  // a NUL is appended
  WriterIfd& add_undefined(uint16_t tag, std::vector<uint8_t> bytes);
  // A pointer tag (34665 EXIF, 34853 GPS, 40965 interop) to one directory.
  WriterIfd& add_child(uint16_t tag, WriterIfd child);
  // Tag 330 listing the given directories.
  WriterIfd& add_sub_ifds(std::vector<WriterIfd> children);
  // `offsets_tag` (LONG, one per blob) pointing at the blobs, and
  // `lengths_tag` (LONG) with their sizes; lengths_tag 0 writes none.
  WriterIfd& add_blobs(uint16_t offsets_tag, uint16_t lengths_tag, std::vector<std::vector<uint8_t>> blobs);
};

// Serialises a directory chain (IFD0, IFD1, ...) with all its children and
// blobs after an 8-byte header. `header_size` above 8 leaves zero bytes after
// the header for formats that keep their own marks there (CR2). Fails when
// the result would exceed 4 GiB.
Result<std::vector<uint8_t>> write_tiff(const std::vector<WriterIfd>& chain, ByteOrder order = ByteOrder::little,
                                        size_t header_size = 8);

// The directory chain of a parsed TIFF structure, copied for rewriting: the
// EXIF, GPS and interop pointers and SubIFDs become child directories, the
// JPEG thumbnail of a directory (513/514) becomes a blob. Entries whose
// values lie outside the data are dropped. Values that hold absolute file
// offsets inside opaque data (maker notes) cannot follow a move; they are
// copied as bytes, as EXIF editors do. A structure of more than
// kMaxTreeDirectories directories or kMaxChainEntries entries (possible only
// with overlapping directories) is refused with a text.
Result<std::vector<WriterIfd>> copy_tiff_tree(const TiffReader& reader, size_t max_ifds = 4);

}  // namespace tarvilo::exif
