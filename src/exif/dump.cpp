/*
 * Renders a parsed TIFF structure as indented text. After a header line each directory of the main
 * chain is listed with its entries, and the directories its pointer entries lead to follow one
 * level deeper, by recursion. One budget object is shared by the whole listing: it remembers
 * offsets already met and counts directories reached through pointers, so offsets that lead back
 * to each other cannot make the listing endless.
 */
#include "exif/dump.h"

#include <cstdio>
#include <unordered_set>

namespace tarvilo::exif {
namespace {

const char* type_name(uint16_t t) {
  // Indexed by the TIFF type number, so the order of the names matters; index 0 is no valid type.
  static const char* names[] = {"?",     "BYTE",   "ASCII",  "SHORT",     "LONG",  "RATIONAL", "SBYTE",
                                "UNDEF", "SSHORT", "SLONG",  "SRATIONAL", "FLOAT", "DOUBLE",   "IFD"};
  return t < 14 ? names[t] : "?";
}

const char* tag_name(uint16_t tag) {
  switch (tag) {
    case 254: return "NewSubfileType";
    case kTagImageWidth: return "ImageWidth";
    case kTagImageLength: return "ImageLength";
    case kTagBitsPerSample: return "BitsPerSample";
    case kTagCompression: return "Compression";
    case kTagPhotometric: return "Photometric";
    case kTagMake: return "Make";
    case kTagModel: return "Model";
    case kTagStripOffsets: return "StripOffsets";
    case kTagOrientation: return "Orientation";
    case kTagSamplesPerPixel: return "SamplesPerPixel";
    case kTagRowsPerStrip: return "RowsPerStrip";
    case kTagStripByteCounts: return "StripByteCounts";
    case kTagPlanarConfig: return "PlanarConfig";
    case kTagDateTime: return "DateTime";
    case kTagSubIfds: return "SubIFDs";
    case kTagJpegInterchange: return "JPEGInterchangeFormat";
    case kTagJpegInterchangeLength: return "JPEGInterchangeFormatLength";
    case kTagExifIfd: return "ExifIFD";
    case kTagGpsIfd: return "GPSIFD";
    case kTagDateTimeOriginal: return "DateTimeOriginal";
    case kTagDateTimeDigitized: return "DateTimeDigitized";
    case kTagMakerNote: return "MakerNote";
    case kTagInteropIfd: return "InteropIFD";
    case 36864: return "ExifVersion";
    case 320: return "ColorMap";
    case 322: return "TileWidth";
    case 323: return "TileLength";
    case 324: return "TileOffsets";
    case 325: return "TileByteCounts";
    case 338: return "ExtraSamples";
    case 33421: return "CFARepeatPatternDim";
    case 33422: return "CFAPattern";
    case 34675: return "ICCProfile";
    case 50706: return "DNGVersion";
    case 50707: return "DNGBackwardVersion";
    case 50708: return "UniqueCameraModel";
    case 50713: return "BlackLevelRepeatDim";
    case 50714: return "BlackLevel";
    case 50717: return "WhiteLevel";
    case 50721: return "ColorMatrix1";
    case 50728: return "AsShotNeutral";
    case 50778: return "CalibrationIlluminant1";
    default: return "";
  }
}

std::string value_text(const TiffReader& r, const TiffEntry& e) {
  // Must come first: the reads below, value_bytes above all, index into the value without a check
  // of their own.
  if (!e.in_bounds) return "<outside>";
  if (e.type == kAscii) {
    std::string t = *r.ascii_value(e);
    std::string out = "\"";
    // Bytes outside printable ASCII become dots, so a value can neither break the line nor send
    // control codes to a terminal.
    for (char c : t.substr(0, 40)) out += (c >= 32 && c < 127) ? c : '.';
    return out + (t.size() > 40 ? "...\"" : "\"");
  }
  std::string out;
  // Caps the work as well as the output, since a count can run into the billions.
  const uint32_t n = std::min<uint32_t>(e.count, 8);
  for (uint32_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    if (e.type == kRational || e.type == kSRational || e.type == kFloat || e.type == kDouble) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", r.real_value(e, i).value_or(0));
      out += buf;
    } else if (e.type == kSShort || e.type == kSLong || e.type == kSByte) {
      out += std::to_string(int64_t(r.real_value(e, i).value_or(0)));
    } else if (e.type == kUndefined) {
      char buf[4];
      // Two hexadecimal digits and the terminating NUL fit the four bytes.
      std::snprintf(buf, sizeof buf, "%02x", r.value_bytes(e)[i]);
      out += buf;
    } else {
      out += std::to_string(r.unsigned_value(e, i).value_or(0));
    }
  }
  return e.count > 8 ? out + " ..." : out;
}

// State shared by one whole listing. Offsets identify directories, so one that several pointers
// name is listed under the first that reaches it.
struct DumpBudget {
  std::unordered_set<uint32_t> seen;
  size_t directories = 0;
};

void dump_ifd(const TiffReader& r, const TiffIfd& ifd, const std::string& name, int depth, DumpBudget& budget,
              std::string& out) {
  const std::string indent(size_t(depth) * 2, ' ');
  out += indent + name + " @" + std::to_string(ifd.offset) + " (" + std::to_string(ifd.entries.size()) +
         " entries, next " + std::to_string(ifd.next_offset) + ")\n";
  // All entries are printed before any child directory, so a directory's own lines stay together.
  for (const auto& e : ifd.entries) {
    char head[48];
    std::snprintf(head, sizeof head, "0x%04x", e.tag);
    out += indent + "  " + head + " " + tag_name(e.tag) + " " + type_name(e.type) + "[" + std::to_string(e.count) +
           "] = " + value_text(r, e) + "\n";
  }
  // The chain starts at depth 0, so directories at depths 0 to 4 are listed and pointers found at
  // depth 4 are not followed.
  if (depth >= 4) return;
  for (const auto& e : ifd.entries) {
    const bool pointer = e.tag == kTagSubIfds || e.tag == kTagExifIfd || e.tag == kTagGpsIfd || e.tag == kTagInteropIfd;
    // Only 32-bit offset types are followed; a pointer tag with another type is still printed
    // above as an ordinary entry.
    if (!pointer || (e.type != kLong && e.type != kIfdType)) continue;
    // At most 64 offsets are taken from one entry, which matters for SubIFDs, where one entry may
    // name several directories.
    const auto offsets = r.unsigned_values(e, 64);
    for (size_t i = 0; i < offsets.size(); ++i) {
      // The offset is recorded before the directory is read, so a directory that points to itself
      // or to an ancestor is skipped.
      if (!budget.seen.insert(offsets[i]).second) continue;
      // Counted before the read, so offsets that turn out unreadable use up the budget too.
      if (++budget.directories > kMaxTreeDirectories) {
        out += indent + "  ... further directories left out\n";
        return;
      }
      auto child = r.read_ifd(offsets[i]);
      const std::string child_name = e.tag == kTagSubIfds ? "SubIFD" + std::to_string(i) : tag_name(e.tag);
      if (!child) {
        // An unreadable child costs one line with its error; its siblings are still listed.
        out += indent + "  " + child_name + ": " + child.error() + "\n";
        continue;
      }
      dump_ifd(r, *child, child_name, depth + 1, budget, out);
    }
  }
}

}  // namespace

std::string dump_tiff(const TiffReader& reader) {
  std::string out = std::string(reader.order() == ByteOrder::little ? "II" : "MM") + " first IFD " +
                    std::to_string(reader.first_ifd_offset()) + "\n";
  auto chain = reader.ifd_chain();
  // Without a chain there is nothing to list, so the error follows the header line.
  if (!chain) return out + chain.error() + "\n";
  DumpBudget budget;
  // The whole chain is entered before the first directory is listed; otherwise a pointer in IFD0
  // to IFD1's offset would list IFD1 twice.
  for (const auto& ifd : *chain) budget.seen.insert(ifd.offset);
  for (size_t i = 0; i < chain->size(); ++i) dump_ifd(reader, (*chain)[i], "IFD" + std::to_string(i), 0, budget, out);
  return out;
}

}  // namespace tarvilo::exif
