#include "records/jpeg_mirror.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/paths.h"
#include "records/jpeg_segments.h"
#include "records/texts.h"
#include "xmp/rdf_properties.h"
#include "xmp/xml_scanner.h"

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
Result<std::string> fit_packet(std::string packet, std::string_view too_large) {
  size_t limit = kMaxPayload - 29;
  if (packet.size() <= limit) return packet;
  size_t excess = packet.size() - limit;
  size_t trailer = packet.rfind("<?xpacket end=");
  if (trailer == std::string::npos) return fail(std::string(too_large));
  size_t pad = trailer;
  while (pad > 0 && (packet[pad - 1] == ' ' || packet[pad - 1] == '\n' || packet[pad - 1] == '\r' ||
                     packet[pad - 1] == '\t'))
    --pad;
  if (trailer - pad < excess) return fail(std::string(too_large));
  packet.erase(trailer - excess, excess);
  return packet;
}

std::string unreadable_text(const RdfEditError& e, std::string_view prefix) {
  std::string detail;
  switch (e.fault) {
    case RdfEditFault::Xml: detail = e.detail; break;
    case RdfEditFault::NoDescription: detail = "rdf:Description がありません"; break;
    case RdfEditFault::Duplicate: detail = "xmp:" + e.detail + " が複数あります"; break;
  }
  return std::string(prefix) + detail;
}

const std::vector<PropertySetting>& rating_label_keys() {
  static const std::vector<PropertySetting> keys = {
      {std::string(kXmpNs), "Rating", "xmp", std::nullopt},
      {std::string(kXmpNs), "Label", "xmp", std::nullopt},
  };
  return keys;
}

// The packet of a standard XMP segment. Writers pad the segment after the
// packet with zero bytes or white space; neither is part of the XML.
std::string_view packet_text(const JpegSegment& s) {
  std::string_view p = std::string_view(s.payload).substr(29);
  while (!p.empty() && (p.back() == '\0' || xml::is_xml_space(p.back()))) p.remove_suffix(1);
  return p;
}

bool rating_is(const std::optional<std::string>& v, uint8_t stars) {
  if (!v) return false;
  std::string_view t = *v;
  while (!t.empty() && xml::is_xml_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && xml::is_xml_space(t.back())) t.remove_suffix(1);
  int n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && n == stars;
}

enum class Agreement { Agrees, Differs, Unknown };

// Whether the photo's own XMP already holds this rating and label: every
// rating and label it states (in any of its packets) equal them; a missing
// rating agrees only with 0, a missing label only with none.
Agreement photo_agrees(const std::vector<JpegSegment>& segments, uint8_t stars, std::string_view word) {
  bool any_rating = false, any_label = false;
  for (const JpegSegment& s : segments) {
    if (!is_standard_xmp(s)) continue;
    auto values = description_property_values(packet_text(s), rating_label_keys());
    if (!values) return Agreement::Unknown;
    for (const auto& v : (*values)[0]) {
      if (!rating_is(v, stars)) return Agreement::Differs;
      any_rating = true;
    }
    for (const auto& v : (*values)[1]) {
      if (!v || *v != word) return Agreement::Differs;
      any_label = true;
    }
  }
  if (!any_rating && stars != 0) return Agreement::Differs;
  if (!any_label && !word.empty()) return Agreement::Differs;
  return Agreement::Agrees;
}

// One packet holding every description of every standard packet of the
// photo (the first packet's bytes kept, the others' descriptions added to
// it), with each setting applied once.
Result<std::string> merged_packet(const std::vector<JpegSegment>& segments,
                                  const std::vector<PropertySetting>& settings, const XmpSegmentTexts& t) {
  std::vector<std::string_view> packets;
  for (const JpegSegment& s : segments)
    if (is_standard_xmp(s)) packets.push_back(packet_text(s));
  std::string base(packets.front());
  if (packets.size() > 1) {
    RdfEditOptions gather;
    gather.add_missing_description = true;
    size_t total = base.size();
    for (size_t k = 1; k < packets.size(); ++k) {
      auto more = standalone_descriptions(packets[k]);
      if (!more) return fail(unreadable_text(more.error(), t.unreadable_prefix));
      for (auto& d : *more) {
        total += d.size();
        if (total > kMaxPayload * 4) return fail(std::string(t.too_large));
        gather.extra_descriptions.push_back(std::move(d));
      }
    }
    auto gathered = edit_description_properties(base, {}, gather);
    if (!gathered) return fail(unreadable_text(gathered.error(), t.unreadable_prefix));
    base = std::move(*gathered);
  }
  RdfEditOptions lenient;
  lenient.merge_duplicates = true;
  lenient.add_missing_description = true;
  auto r = edit_description_properties(base, settings, lenient);
  if (!r) return fail(unreadable_text(r.error(), t.unreadable_prefix));
  return std::move(*r);
}

bool is_jfif(const JpegSegment& s) {
  constexpr uint8_t kApp0 = 0xE0;
  return s.marker == kApp0 && s.payload.size() >= 5 && std::string_view(s.payload).substr(0, 5) == std::string_view("JFIF\0", 5);
}

// Strict readers want JFIF's APP0, and then Exif's APP1, to come first, so
// the XMP goes right after the Exif segment, else after a leading JFIF one.
std::vector<JpegSegment>::iterator xmp_place(std::vector<JpegSegment>& segments) {
  auto exif = std::find_if(segments.begin(), segments.end(), is_exif);
  if (exif != segments.end()) return exif + 1;
  auto at = segments.begin();
  while (at != segments.end() && is_jfif(*at)) ++at;
  return at;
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

Status mirror_rating_and_label(const fs::path& photo_arg, uint8_t rating, const std::optional<std::string>& label,
                               bool report_unreadable) {
  std::string ext = lowercase_extension(photo_arg);
  if (ext != "jpg" && ext != "jpeg") return ok();
  // A photo reached through a symbolic link is rewritten where it lies: a
  // rename over the link itself would turn the link into a separate copy.
  std::error_code ec;
  fs::path photo = fs::canonical(photo_arg, ec);
  if (ec) photo = photo_arg;
  auto quiet = [&](std::string error) -> Status {
    if (!report_unreadable) return ok();
    return fail(std::move(error));
  };
  // The record's scale is 0..5; a larger stored value never reaches XMP.
  uint8_t stars = std::min<uint8_t>(rating, 5);
  std::string_view word = xmp_label_word(label);
  // Only the segments ahead of the image data are read; the image data is
  // streamed from this same descriptor into the rewritten file, so the
  // photo is never held in memory and a file replaced meanwhile is not mixed
  // with this one.
  auto opened = open_regular_file(photo);
  if (!opened) return quiet(opened.error());
  UniqueFd fd{opened->fd};
  std::optional<struct timespec> mtime;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) mtime = st.st_mtim;
  auto head = read_jpeg_head(fd.get());
  if (!head) return quiet(head.error());
  Agreement agreement = photo_agrees(head->segments, stars, word);
  if (agreement == Agreement::Agrees) return ok();
  if (agreement == Agreement::Unknown && !report_unreadable) return ok();
  if (opened->size > kMaxRewrittenJpegBytes) return fail(std::string(texts::kJpegTooLarge));

  std::vector<PropertySetting> settings = {
      {std::string(kXmpNs), "Rating", "xmp", std::to_string(stars)},
      {std::string(kXmpNs), "Label", "xmp", std::string(word)},
  };
  XmpSegmentTexts t{texts::kXmpUnreadable, texts::kXmpTooLarge};
  TRY_STATUS(set_xmp_in_segments(head->segments, settings, xmp_rating_label_packet(stars, word), t));
  return replace_jpeg_head_keeping_mtime(photo, head->segments, fd.get(), head->data_offset, mtime);
}

Status set_xmp_in_segments(std::vector<JpegSegment>& segments, const std::vector<PropertySetting>& settings,
                           std::string_view fresh_packet, const XmpSegmentTexts& t) {
  std::string packet;
  if (std::any_of(segments.begin(), segments.end(), is_standard_xmp)) {
    auto merged = merged_packet(segments, settings, t);
    if (!merged) return fail(merged.error());
    auto fitted = fit_packet(std::move(*merged), t.too_large);
    if (!fitted) return fail(fitted.error());
    packet = std::move(*fitted);
  } else {
    if (fresh_packet.size() > kMaxPayload - 29) return fail(std::string(t.too_large));
    packet = std::string(fresh_packet);
  }

  std::erase_if(segments, is_standard_xmp);
  JpegSegment xmp;
  xmp.marker = kApp1;
  xmp.payload = std::string(xmp_signature()) + packet;
  segments.insert(xmp_place(segments), std::move(xmp));
  return ok();
}

}  // namespace tarvilo
