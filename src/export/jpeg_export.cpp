/*
 * Builds the JPEG file of an export from rendered pixels. write_export_jpeg_file encodes the
 * pixels, splits the result into segments, puts the permitted EXIF, XMP and IPTC segments of a
 * JPEG source in front, sets the ICC profile, and writes the whole through a temporary file and a
 * rename. The EXIF helpers edit a payload in place through ExifView, whose offsets count from the
 * TIFF header six bytes in; its accessors check no bounds, so callers test a range with within()
 * first. The only state shared between exports is the counter used in temporary file names.
 */
#include "export/jpeg_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "export/nikon_route.h"
#include "export/texts.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "records/jpeg_segments.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {

namespace fs = std::filesystem;
namespace T = export_texts;

namespace {

// Advanced atomically for each file written, so exports running at once in one process get
// different temporary names; the process id in the name separates processes.
std::atomic<uint64_t> jpeg_export_sequence{0};

constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 28 bytes + NUL = 29

// Holds a reference to the payload and indexes it anew on each access, so it stays usable when the
// vector grows or shrinks. That matters to replace_exif_thumbnail, which resizes the payload and
// then writes through the same view.
struct ExifView {
  std::vector<uint8_t>& p;
  bool little = true;
  static constexpr uint64_t kBase = 6;  // the TIFF data starts after "Exif\0\0"
  // The sum is done in 64 bits, so a 32-bit offset read from the file cannot wrap around and pass.
  // Two bytes at offset 8 need a payload of at least 6 + 8 + 2 = 16 bytes.
  bool within(uint64_t t_pos, uint64_t len) const { return kBase + t_pos + len <= p.size(); }
  uint16_t u16(uint64_t t) const {
    const uint8_t* b = &p[kBase + t];
    return little ? uint16_t(b[0] | (b[1] << 8)) : uint16_t((b[0] << 8) | b[1]);
  }
  uint32_t u32(uint64_t t) const {
    const uint8_t* b = &p[kBase + t];
    return little ? uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24)
                  : (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  }
  void set16(uint64_t t, uint16_t v) {
    uint8_t* b = &p[kBase + t];
    if (little) b[0] = uint8_t(v), b[1] = uint8_t(v >> 8);
    else b[0] = uint8_t(v >> 8), b[1] = uint8_t(v);
  }
  void set32(uint64_t t, uint32_t v) {
    uint8_t* b = &p[kBase + t];
    // Takes the value from its lowest byte up and mirrors the index for big-endian: 0x01020304
    // puts 04 in b[0] when little, in b[3] when big.
    for (int i = 0; i < 4; ++i) b[little ? i : 3 - i] = uint8_t(v >> (8 * i));
  }
};

// Gives the value a tag must have for the new picture, or nothing when the entry stays as it is.
// With sizes_only the orientation (274) and colour space (40961) are left alone, because those
// pixels keep both.
std::optional<uint32_t> new_value(uint16_t tag, uint32_t width, uint32_t height, bool sizes_only) {
  switch (tag) {
    case 256:
    case 40962: return width;
    case 257:
    case 40963: return height;
    case 274:
    case 40961:
      if (sizes_only) return std::nullopt;
      return 1;
    default: return std::nullopt;
  }
}

// Handles one 12-byte entry: tag, type, count, then four value bytes. The caller has already
// checked all twelve.
Status rewrite_entry(ExifView& v, uint64_t e, bool in_ifd0, uint32_t width, uint32_t height, bool sizes_only,
                     std::vector<uint32_t>& work) {
  const uint16_t tag = v.u16(e);
  const uint16_t type = v.u16(e + 2);
  const uint32_t count = v.u32(e + 4);
  const uint64_t value = e + 8;
  // Pointers to the EXIF and interop directories are queued instead of followed by recursion. A
  // zero pointer, or one of another type or count, is left alone and leads nowhere.
  if ((tag == 34665 || tag == 40965) && type == 4 && count == 1 && v.u32(value) != 0) {
    work.push_back(v.u32(value));
    return {};
  }
  if (auto nv = new_value(tag, width, height, sizes_only)) {
    if (count != 1) return fail(std::string(T::kExifImageCount));
    if (type == 3) {
      // A SHORT cannot hold a side above 65535, and entries are not retyped, so a width of 70000
      // fails here instead of being cut to its low 16 bits.
      if (*nv > 0xFFFF) return fail(std::string(T::kIntConversion));
      // A SHORT sits in the first two of the four value bytes in both byte orders, so the same
      // position serves both.
      v.set16(value, uint16_t(*nv));
    } else if (type == 4) {
      v.set32(value, *nv);
    } else {
      return fail(std::string(T::kExifImageType));
    }
    return {};
  }
  // Tag 1 outside IFD0 is taken as the interoperability index. Only an exact "R03" (Adobe RGB)
  // becomes "R98", to agree with the sRGB colour space set above; four ASCII bytes fit inside the
  // entry, so no offset is followed.
  if (!sizes_only && tag == 1 && !in_ifd0 && type == 2 && count == 4 && std::memcmp(&v.p[ExifView::kBase + value], "R03\0", 4) == 0)
    std::memcpy(&v.p[ExifView::kBase + value], "R98\0", 4);
  return {};
}

Status rewrite_exif(std::vector<uint8_t>& p, uint32_t width, uint32_t height, bool sizes_only) {
  // The size checks grow with what is read next: 8 bytes cover the byte-order mark, 10 the number
  // 42, and 14 the offset of IFD0.
  if (p.size() < 8 || !((p[6] == 'I' && p[7] == 'I') || (p[6] == 'M' && p[7] == 'M')))
    return fail(std::string(T::kExifByteOrder));
  ExifView v{p, p[6] == 'I'};
  if (p.size() < 10 || v.u16(2) != 42) return fail(std::string(T::kExifHeader));
  if (p.size() < 14) return fail(std::string(T::kExifIfd));
  const uint32_t ifd0 = v.u32(4);
  // Starts with IFD0 and grows by the EXIF and interop pointers alone. IFD1 is not visited, so the
  // size entries of a thumbnail keep their values.
  std::vector<uint32_t> work{ifd0};
  std::set<uint32_t> visited;
  while (!work.empty()) {
    const uint32_t o = work.back();
    work.pop_back();
    // A directory reached twice is refused even without a true loop, which also guarantees that
    // the walk ends.
    if (!visited.insert(o).second) return fail(std::string(T::kExifLoop));
    if (!v.within(o, 2)) return fail(std::string(T::kExifIfd));
    const uint16_t count = v.u16(o);
    for (uint32_t k = 0; k < count; ++k) {
      // Entries follow the two-byte count: in a directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
      const uint64_t e = uint64_t(o) + 2 + 12ull * k;
      // Four separate checks give each field its own error text; together they cover the twelve
      // bytes rewrite_entry reads.
      if (!v.within(e, 2)) return fail(std::string(T::kExifEntryTag));
      if (!v.within(e + 2, 2)) return fail(std::string(T::kExifEntryType));
      if (!v.within(e + 4, 4)) return fail(std::string(T::kExifEntryCount));
      if (!v.within(e + 8, 4)) return fail(std::string(T::kExifEntryValue));
      // Edits are made as the walk goes, so after a failure the payload may be partly changed and
      // should be discarded.
      TRY_STATUS(rewrite_entry(v, e, o == ifd0, width, height, sizes_only, work));
    }
  }
  return {};
}

}  // namespace

Status rewrite_export_exif(std::vector<uint8_t>& p, uint32_t width, uint32_t height) {
  return rewrite_exif(p, width, height, false);
}

Status rewrite_exif_sizes(std::vector<uint8_t>& p, uint32_t width, uint32_t height) {
  return rewrite_exif(p, width, height, true);
}

namespace {

// Where IFD1's thumbnail lies, and the entries that say so.
struct ThumbnailPlace {
  uint64_t link = 0;       // IFD0's next-directory offset
  uint64_t ifd1_end = 0;   // just past IFD1's own bytes
  // Positions of the four-byte value fields, not of the entries' starts; 0 means that the entry
  // was not seen.
  uint64_t offset_entry = 0, length_entry = 0;
  uint64_t data = 0, length = 0;
  bool jpeg = false;       // a JPEG thumbnail (else one uncompressed strip)
  bool found = false;      // its bytes lie within the payload
};

// IFD0's link to IFD1, when the header and IFD0 can be read, and what IFD1
// says of its thumbnail.
std::optional<ThumbnailPlace> thumbnail_place(ExifView& v) {
  const std::vector<uint8_t>& p = v.p;
  // An empty result means that the link to IFD1 could not be located. Once it is located, later
  // problems return the place with `found` false, so the caller can still unlink the directory.
  if (p.size() < 14 || !((p[6] == 'I' && p[7] == 'I') || (p[6] == 'M' && p[7] == 'M'))) return std::nullopt;
  if (v.u16(2) != 42) return std::nullopt;
  const uint64_t ifd0 = v.u32(4);
  if (!v.within(ifd0, 2)) return std::nullopt;
  ThumbnailPlace t;
  // The link follows the last entry: IFD0 at 8 with 10 entries has it at 8 + 2 + 120 = 130.
  t.link = ifd0 + 2 + 12ull * v.u16(ifd0);
  if (!v.within(t.link, 4)) return std::nullopt;
  const uint64_t ifd1 = v.u32(t.link);
  if (ifd1 == 0 || !v.within(ifd1, 2)) return t;
  const uint16_t count = v.u16(ifd1);
  t.ifd1_end = ifd1 + 2 + 12ull * count + 4;
  if (!v.within(ifd1 + 2, 12ull * count)) return t;
  // JPEGInterchangeFormat and its length, or one strip of an uncompressed
  // thumbnail (StripOffsets, StripByteCounts), each LONG with one value
  // (a strip's values may be SHORT).
  uint64_t strip = 0, strip_bytes = 0;
  for (uint16_t k = 0; k < count; ++k) {
    const uint64_t e = ifd1 + 2 + 12ull * k;
    const uint16_t tag = v.u16(e), type = v.u16(e + 2);
    if (v.u32(e + 4) != 1) continue;
    const bool is_long = type == 4;
    if ((tag == 0x201 || tag == 0x202) && is_long) (tag == 0x201 ? t.offset_entry : t.length_entry) = e + 8;
    if ((tag == 273 || tag == 279) && (is_long || type == 3)) {
      // Stored one higher so that 0 can mean absent while a real value of 0 stays distinct; 64
      // bits keep the largest LONG from wrapping.
      const uint64_t value = is_long ? v.u32(e + 8) : v.u16(e + 8);
      (tag == 273 ? strip : strip_bytes) = value + 1;  // 0: absent
    }
  }
  // A complete JPEG pair wins over a strip when both are present.
  t.jpeg = t.offset_entry != 0 && t.length_entry != 0;
  if (t.jpeg) {
    t.data = v.u32(t.offset_entry);
    t.length = v.u32(t.length_entry);
  } else if (strip != 0 && strip_bytes != 0) {
    t.data = strip - 1;
    t.length = strip_bytes - 1;
  }
  t.found = t.length > 0 && v.within(t.data, t.length);
  return t;
}

// An APP1 segment holds at most this many bytes after its length field.
constexpr size_t kMaxApp1Payload = 65533;

}  // namespace

ThumbnailOutcome replace_exif_thumbnail(std::vector<uint8_t>& p, const std::function<std::vector<uint8_t>()>& make) {
  ExifView v{p, p.size() > 6 && p[6] == 'I'};
  auto place = thumbnail_place(v);
  // No readable link or no IFD1: the payload is untouched and make() is not called.
  if (!place || v.u32(place->link) == 0) return ThumbnailOutcome::none;
  std::vector<uint8_t> thumbnail;
  if (place->found) {
    // The old picture goes (it may show what the crop took away): cut off
    // when it ends the payload, as cameras store it, else blanked.
    const uint64_t end = ExifView::kBase + place->data + place->length;
    // Cutting is allowed only when the picture starts at or after the end of IFD1, whose entries
    // are still needed to point at the new one.
    if (end == p.size() && place->data >= place->ifd1_end) p.resize(ExifView::kBase + place->data);
    else std::fill(p.begin() + ptrdiff_t(ExifView::kBase + place->data), p.begin() + ptrdiff_t(end), 0);
    // Only a JPEG thumbnail has the offset and length entries a new JPEG can be hung on. A strip
    // leaves the picture empty and falls through to the unlinking below.
    if (place->jpeg) thumbnail = make();
  }
  if (!thumbnail.empty()) {
    const size_t kept = p.size();
    // TIFF data should start at an even offset. With 1001 bytes of TIFF data one zero is added and
    // the picture starts at 1002.
    if ((p.size() - ExifView::kBase) % 2) p.push_back(0);
    const uint64_t at = p.size() - ExifView::kBase;
    p.insert(p.end(), thumbnail.begin(), thumbnail.end());
    // The entries are written only once the segment is known to fit; otherwise the picture and its
    // padding byte are cut off again.
    if (p.size() <= kMaxApp1Payload) {
      v.set32(place->offset_entry, uint32_t(at));
      v.set32(place->length_entry, uint32_t(thumbnail.size()));
      return ThumbnailOutcome::replaced;
    }
    p.resize(kept);
  }
  // No picture of the new pixels: the thumbnail directory is unlinked, so
  // no reader shows the old one.
  v.set32(place->link, 0);
  return ThumbnailOutcome::dropped;
}

// An empty result, for an empty picture or a failed encode, makes replace_exif_thumbnail drop the
// thumbnail, so it does not fail the export.
std::vector<uint8_t> exif_thumbnail_jpeg(const codecs::Image& picture) {
  if (picture.width == 0 || picture.height == 0) return {};
  codecs::JpegEncodeOptions options;
  options.quality = 85;
  auto jpeg = codecs::encode_jpeg(fit_within(picture, kExifThumbnailSide), options);
  if (!jpeg) return {};
  return std::move(*jpeg);
}

namespace {

constexpr std::string_view kTiffNs = "http://ns.adobe.com/tiff/1.0/";

}  // namespace

std::vector<uint8_t> xmp_without_orientation(std::span<const uint8_t> payload) {
  constexpr size_t kSignature = sizeof kXmpSignature;
  std::vector<uint8_t> out(payload.begin(), payload.end());
  // With nothing after the signature there is no packet to edit.
  if (payload.size() <= kSignature) return out;
  const std::string_view packet(reinterpret_cast<const char*>(payload.data()) + kSignature, payload.size() - kSignature);
  RdfEditOptions options;
  options.merge_duplicates = true;
  // The property is given without a value, which asks the editor to remove it.
  auto edited = edit_description_properties(packet, {{std::string(kTiffNs), "Orientation", "tiff", std::nullopt}}, options);
  // A packet the editor cannot read is carried as it is: its readers fail
  // on it the same way.
  if (!edited || *edited == packet) return out;
  // Keeps the signature with its NUL and puts the edited packet in place of the old one.
  out.resize(kSignature);
  out.insert(out.end(), edited->begin(), edited->end());
  return out;
}

bool is_exif_app1(uint8_t marker, std::span<const uint8_t> p) {
  return marker == 0xE1 && p.size() >= 6 && std::memcmp(p.data(), "Exif\0\0", 6) == 0;
}

bool is_xmp_app1(uint8_t marker, std::span<const uint8_t> p) {
  // EXIF and XMP share the APP1 marker, so the payload decides. The length is tested first, and
  // sizeof makes the closing NUL part of the match.
  return marker == 0xE1 && p.size() >= sizeof kXmpSignature && std::memcmp(p.data(), kXmpSignature, sizeof kXmpSignature) == 0;
}

void set_jpeg_icc(JpegMarkerSegments& jpeg, std::optional<std::span<const uint8_t>> icc, size_t insert_at) {
  auto& segs = jpeg.segments;
  // Runs backwards so that erasing a segment does not shift those still to be looked at.
  for (size_t i = segs.size(); i-- > 0;) {
    const auto& c = segs[i].content;
    if (segs[i].marker == 0xE2 && c.size() >= 12 && std::memcmp(c.data(), "ICC_PROFILE\0", 12) == 0) {
      segs.erase(segs.begin() + ptrdiff_t(i));
      // Keeps the place pointing at the same neighbour: with insert_at 3, removing segment 1 makes
      // it 2.
      if (i < insert_at) --insert_at;
    }
  }
  if (!icc || icc->empty()) return;
  // The 65533 bytes a segment can carry, less the 12-byte signature and the two numbering bytes. A
  // profile of 70000 bytes gives two pieces, of 65519 and 4481 bytes.
  constexpr size_t kPiece = 65519;
  const size_t pieces = (icc->size() + kPiece - 1) / kPiece;
  std::vector<JpegMarkerSegment> out;
  for (size_t i = 0; i < pieces; ++i) {
    JpegMarkerSegment s;
    s.marker = 0xE2;
    s.content.assign({'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0});
    // Piece numbers start at 1 and are followed by the total, which lets a reader put the profile
    // together again.
    s.content.push_back(uint8_t(i + 1));
    s.content.push_back(uint8_t(pieces));
    const auto part = icc->subspan(i * kPiece, std::min(kPiece, icc->size() - i * kPiece));
    s.content.insert(s.content.end(), part.begin(), part.end());
    out.push_back(std::move(s));
  }
  segs.insert(segs.begin() + ptrdiff_t(std::min(insert_at, segs.size())), out.begin(), out.end());
}

Result<std::optional<IccBytes>> export_jpeg_profile(const fs::path& source, const MetadataOptions& metadata) {
  // An empty optional is a success meaning no profile, and set_jpeg_icc then only removes what is
  // there.
  if (metadata.remove_profile()) return std::optional<IccBytes>();
  auto icc = is_nikon_raw_path(source) ? nikon_icc_profile() : srgb_profile_bytes();
  if (!icc) return fail(icc.error());
  return std::optional<IccBytes>(std::move(*icc));
}

fs::path jpeg_export_temp_path(const fs::path& output, uint64_t sequence) {
  const std::string name = "." + output.filename().native() + ".jpeg-export-" + std::to_string(::getpid()) + "-" +
                           std::to_string(sequence) + ".tmp";
  // The same folder as the output keeps the final rename within one file system.
  return output.parent_path() / name;
}

Status write_exclusive_and_rename(const fs::path& temp, const fs::path& target, std::span<const uint8_t> bytes) {
  // An existing name, even a symbolic link, makes the open fail. That path returns before the
  // unlink below, so a file belonging to someone else is not removed.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  Status done;
  // Writes go out in 8 KiB pieces, as a buffered stream would.
  for (size_t at = 0; done && at < bytes.size(); at += 8192) {
    const size_t n = std::min<size_t>(8192, bytes.size() - at);
    done = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data() + at), n));
  }
  if (done) {
    int rc;
    // Must come before the rename, or a crash could leave the final name on incomplete data. A
    // call interrupted by a signal is repeated.
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) done = fail(os_error_text(errno));
  }
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first cause is reported.
  if (::close(fd) != 0 && done) done = fail(os_error_text(errno));
  // Replaces an existing target in one step, so other processes see either the old file or the
  // complete new one.
  if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = fail(os_error_text(errno));
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  fs::path dir = target.parent_path();
  // A bare file name has no parent path, and its folder is the current one.
  if (dir.empty()) dir = ".";
  // The new file is already in place here, so failing to open or flush the folder is not reported.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status write_export_jpeg_file(const codecs::Image& rendered, const fs::path& output, int quality,
                              const MetadataOptions& metadata, const fs::path& source) {
  codecs::JpegEncodeOptions options;
  options.quality = clamp_quality(quality);
  options.force_baseline = false;
  // Full chroma is tied to the clamped quality, and 99 does not get it.
  options.full_chroma = options.quality == 100;
  auto encoded = codecs::encode_jpeg(rendered, options);
  if (!encoded) return fail(encoded.error());
  auto jpeg = parse_jpeg_segments(*encoded);
  if (!jpeg) return fail(jpeg.error());
  size_t carried = 0;
  // A thumbnail of the source would show the picture before its crop, turn
  // and development: the carried EXIF gets one of the exported pixels.
  std::optional<std::vector<uint8_t>> made;
  const auto thumbnail = [&] {
    // Made on first need and kept, so several EXIF segments cost one encode and a source without a
    // thumbnail costs none.
    if (!made) made = exif_thumbnail_jpeg(rendered);
    return *made;
  };
  const std::string ext = lowercase_extension(source);
  // Chosen by extension; other sources carry nothing over here. A JPEG source that cannot be read
  // fails the export, so metadata is not lost silently.
  if (ext == "jpg" || ext == "jpeg") {
    auto src = read_jpeg_segments(source);
    if (!src) return fail(src.error());
    for (const JpegSegment& s : *src) {
      const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size());
      const bool exif = is_exif_app1(s.marker, p);
      const bool xmp = !exif && is_xmp_app1(s.marker, p);
      const bool iptc = s.marker == 0xED;
      // Each kind follows its own flag: with strip_exif set and strip_xmp_iptc clear, EXIF is
      // skipped while XMP and IPTC are carried.
      if (!(exif && !metadata.strip_exif) && !((xmp || iptc) && !metadata.strip_xmp_iptc)) continue;
      JpegMarkerSegment seg{s.marker, xmp ? xmp_without_orientation(p) : std::vector<uint8_t>(p.begin(), p.end())};
      if (exif) {
        // An EXIF block that cannot be rewritten stops the export before any file is created. The
        // thumbnail outcome is not looked at, since a dropped thumbnail is acceptable.
        TRY_STATUS(rewrite_export_exif(seg.content, rendered.width, rendered.height));
        replace_exif_thumbnail(seg.content, thumbnail);
      }
      // Each segment goes to the very front, so carried ones stand before the encoder's own and in
      // reverse source order.
      jpeg->segments.insert(jpeg->segments.begin(), std::move(seg));
      ++carried;
    }
  }
  auto icc = export_jpeg_profile(source, metadata);
  if (!icc) return fail(icc.error());
  // The profile goes behind the carried segments and the encoder's APP0, if that comes next: with
  // two carried and APP0 at index 2, it is inserted at 3.
  size_t at = carried;
  if (at < jpeg->segments.size() && jpeg->segments[at].marker == 0xE0) ++at;
  set_jpeg_icc(*jpeg, icc->has_value() ? std::optional<std::span<const uint8_t>>(**icc) : std::nullopt, at);
  auto bytes = serialize_jpeg(*jpeg);
  if (!bytes) return fail(bytes.error());
  return write_exclusive_and_rename(jpeg_export_temp_path(output, jpeg_export_sequence.fetch_add(1)), output, *bytes);
}

}  // namespace tarvilo
