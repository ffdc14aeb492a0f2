#include "records/jpeg_mirror.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/paths.h"
#include "records/jpeg_segments.h"
#include "records/texts.h"
#include "xmp/rdf_properties.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kApp1 = 0xE1;
constexpr size_t kMaxPayload = 65533;
const std::string_view kExifSignature("Exif\0\0", 6);

bool is_standard_xmp(const JpegSegment& s) {
  return s.marker == kApp1 && s.payload.size() >= 29 && std::string_view(s.payload).substr(0, 29) == xmp_signature();
}

bool is_exif(const JpegSegment& s) {
  return s.marker == kApp1 && s.payload.size() >= 6 && std::string_view(s.payload).substr(0, 6) == kExifSignature;
}

// Packets are usually padded with white space before their trailer so that
// they can grow in place; a merged packet that outgrows the segment gives up
// padding first.
Result<std::string> fit_packet(std::string packet) {
  size_t limit = kMaxPayload - 29;
  if (packet.size() <= limit) return packet;
  size_t excess = packet.size() - limit;
  size_t trailer = packet.rfind("<?xpacket end=");
  if (trailer == std::string::npos) return fail(std::string(texts::kXmpTooLarge));
  size_t pad = trailer;
  while (pad > 0 && (packet[pad - 1] == ' ' || packet[pad - 1] == '\n' || packet[pad - 1] == '\r' ||
                     packet[pad - 1] == '\t'))
    --pad;
  if (trailer - pad < excess) return fail(std::string(texts::kXmpTooLarge));
  packet.erase(trailer - excess, excess);
  return packet;
}

Result<std::string> merged_packet(std::string_view existing, uint8_t rating, std::string_view word) {
  std::vector<PropertySetting> settings = {
      {std::string(kXmpNs), "Rating", "xmp", std::to_string(rating)},
      {std::string(kXmpNs), "Label", "xmp", std::string(word)},
  };
  auto r = edit_description_properties(existing, settings);
  if (!r) {
    const RdfEditError& e = r.error();
    std::string detail;
    switch (e.fault) {
      case RdfEditFault::Xml: detail = e.detail; break;
      case RdfEditFault::NoDescription: detail = "rdf:Description がありません"; break;
      case RdfEditFault::Duplicate: detail = "xmp:" + e.detail + " が複数あります"; break;
    }
    return fail(std::string(texts::kXmpUnreadable) + detail);
  }
  return std::move(*r);
}

}  // namespace

std::string_view xmp_signature() {
  static const std::string sig = std::string(kXmpNs) + std::string(1, '\0');
  return sig;
}

std::string xmp_rating_label_packet(uint8_t rating, std::string_view label_word) {
  std::string p;
  p += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
  p += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  p += "<rdf:RDF xmlns:rdf=\"";
  p += kRdfNs;
  p += "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"";
  p += kXmpNs;
  p += "\"><xmp:Rating>";
  p += std::to_string(rating);
  p += "</xmp:Rating><xmp:Label>";
  p += label_word;
  p += "</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return p;
}

std::string_view xmp_label_word(const std::optional<std::string>& label) {
  if (!label) return {};
  if (*label == "red") return "Red";
  if (*label == "blue") return "Blue";
  if (*label == "green") return "Green";
  if (*label == "yellow") return "Yellow";
  if (*label == "purple") return "Purple";
  return {};
}

Status mirror_rating_and_label(const fs::path& photo_arg, uint8_t rating, const std::optional<std::string>& label) {
  std::string ext = lowercase_extension(photo_arg);
  if (ext != "jpg" && ext != "jpeg") return ok();
  // A photo reached through a symbolic link is rewritten where it lies: a
  // rename over the link itself would turn the link into a separate copy.
  std::error_code ec;
  fs::path photo = fs::canonical(photo_arg, ec);
  if (ec) photo = photo_arg;
  std::optional<struct timespec> mtime;
  struct stat st {};
  if (::stat(photo.c_str(), &st) == 0) mtime = st.st_mtim;

  auto segments = read_jpeg_segments(photo);
  if (!segments) return fail(segments.error());

  // The record's scale is 0..5; a larger stored value never reaches XMP.
  uint8_t stars = std::min<uint8_t>(rating, 5);
  std::string_view word = xmp_label_word(label);
  std::string packet;
  auto existing = std::find_if(segments->begin(), segments->end(), is_standard_xmp);
  if (existing != segments->end()) {
    auto merged = merged_packet(std::string_view(existing->payload).substr(29), stars, word);
    if (!merged) return fail(merged.error());
    auto fitted = fit_packet(std::move(*merged));
    if (!fitted) return fail(fitted.error());
    packet = std::move(*fitted);
  } else {
    packet = xmp_rating_label_packet(stars, word);
  }

  std::erase_if(*segments, is_standard_xmp);
  JpegSegment xmp;
  xmp.marker = kApp1;
  xmp.payload = std::string(xmp_signature()) + packet;
  auto exif = std::find_if(segments->begin(), segments->end(), is_exif);
  auto at = exif == segments->end() ? segments->begin() : exif + 1;
  segments->insert(at, std::move(xmp));
  return replace_file_keeping_mtime(photo, *segments, mtime);
}

}  // namespace tarvilo
