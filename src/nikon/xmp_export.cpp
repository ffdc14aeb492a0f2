/*
 * Turns photo records into XMP in two passes. The first resolves each item to a target and a
 * normalised record and stops at the first problem, so a bad item costs no write; the second
 * writes the entries in order. JPEGs are rewritten in place through their segments, other images
 * get a new file in the output folder. The packet text and the property list render the same
 * record separately, so a field added to one belongs in the other too.
 */
#include "nikon/xmp_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "nikon/interchange_texts.h"
#include "nikon/nksc_edits.h"
#include "records/jpeg_mirror.h"
#include "records/jpeg_segments.h"
#include "records/sidecar_store.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// One checked item. For an embedded entry target equals image; otherwise target is the new file.
// The record is already normalised, so the write pass uses it as it is.
struct XmpEntry {
  fs::path target;
  fs::path image;
  bool embed = false;
  Sidecar record;
};

// Rejection outranks the stars: a rejected record with rating 4 gives "-1", and the 4 survives
// only in the Edits JSON.
std::string rating_text(const Sidecar& r) {
  return r.selection_status == "rejected" ? "-1" : std::to_string(r.rating);
}

// The sliders are whole numbers in other programs; halves go away from zero.
std::string slider_text(float v) { return format_f32(std::round(v)); }

std::string edits_text(const Sidecar& r) { return escape_xml_text(sidecar_to_json(r)); }

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the link itself, unlike regular_file_at, so a dangling link also counts as occupying
// the name.
bool anything_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<fs::path> target_for(const fs::path& image, const fs::path& output_dir, bool& embed) {
  std::string ext = lowercase_extension(image);
  embed = ext == "jpg" || ext == "jpeg";
  // A JPEG leaves before the folder check, so an export of JPEGs alone does not need an existing
  // output folder.
  if (embed) return image;
  std::error_code ec;
  if (!fs::is_directory(output_dir, ec)) return fail(std::string(texts::kXmpOutputDirMissing));
  fs::path name = image.filename();
  if (name.empty() || name == "." || name == "..") return fail(std::string(texts::kXmpNoImageName));
  // A raw extension is replaced, so a.nef gives a.xmp; others are kept, so a.png gives a.png.xmp
  // and the two can share a folder.
  if (is_raw_extension(ext))
    name.replace_extension("xmp");
  else
    name += ".xmp";
  return output_dir / name;
}

// Phase 1: nothing is written until every item has passed.
Result<std::vector<XmpEntry>> prepare(const std::vector<XmpExportItem>& items, const fs::path& output_dir) {
  std::vector<XmpEntry> entries;
  std::set<std::string> targets;
  for (const XmpExportItem& item : items) {
    if (!regular_file_at(item.image)) return fail(std::string(texts::kXmpImageMissing) + path_text(item.image));
    XmpEntry e;
    e.image = item.image;
    auto target = target_for(item.image, output_dir, e.embed);
    if (!target) return fail(target.error());
    e.target = *target;
    // The set catches clashes inside the batch that the disk cannot show yet, such as a.nef from
    // two folders both wanting a.xmp. An embedded target exists by nature and skips the disk test,
    // but the same JPEG path listed twice is still refused.
    if ((!e.embed && anything_at(e.target)) || !targets.insert(e.target.native()).second)
      return fail(std::string(texts::kXmpTargetExists) + path_text(e.target));
    // Data sent with the item wins over the stored sidecar. With neither, the entry keeps a
    // default Sidecar and is exported all the same.
    if (item.data) {
      e.record = *item.data;
    } else {
      auto stored = read_sidecar(item.image);
      if (!stored) return fail(stored.error());
      if (*stored) e.record = **stored;
    }
    e.record = normalize_sidecar(std::move(e.record));
    entries.push_back(std::move(e));
  }
  return entries;
}

Status write_new_file(const fs::path& target, std::string_view text) {
  // O_EXCL repeats the check of the first pass at the moment of creation: a file that appeared in
  // between makes the open fail instead of being overwritten. It also means the unlink below
  // concerns a file created here.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, text);
  int sync_err = 0;
  if (written) {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        // Kept in a variable because close and unlink may change errno before the error is
        // reported.
        sync_err = errno;
        break;
      }
    }
  }
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!written || sync_err) {
    ::unlink(target.c_str());
    return fail(written ? os_error_text(sync_err) : written.error());
  }
  if (close_err) return fail(os_error_text(close_err));
  return ok();
}

// Our properties go into the photo's own XMP, so its keywords, titles and
// other programs' settings survive; only a photo without XMP gets our packet.
Status embed_into_jpeg(const fs::path& image_arg, const Sidecar& record) {
  // A photo reached through a link is rewritten where it lies.
  std::error_code ec;
  fs::path image = fs::canonical(image_arg, ec);
  if (ec) image = image_arg;
  auto segments = read_jpeg_segments(image);
  if (!segments) return fail(segments.error());
  XmpSegmentTexts t{texts::kXmpPhotoUnreadable, texts::kXmpSegmentTooLarge};
  TRY_STATUS(set_xmp_in_segments(*segments, xmp_export_properties(record), xmp_export_text(record), t));
  return replace_file_keeping_mtime(image, *segments, std::nullopt);
}

Result<Json> export_xmp_command(CommandContext& ctx) {
  auto items = read_record_items(ctx.args, "items");
  if (!items) return fail(items.error());
  auto out = ctx.args.path("outputDir");
  if (!out) return fail(out.error());
  // The guard lives until the function returns, so the whole export runs under it; bad arguments
  // are answered before it is requested.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto n = export_xmp_task(*items, *out);
  if (!n) return fail(n.error());
  return Json(*n);
}

}  // namespace

std::string xmp_export_text(const Sidecar& r) {
  std::string s;
  s.reserve(1024);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<x:xmpmeta xmlns:x=\"";
  s += kXmpMetaNs;
  s += "\">\n <rdf:RDF xmlns:rdf=\"";
  s += kRdfNs;
  s += "\">\n  <rdf:Description rdf:about=\"\" xmlns:xmp=\"";
  s += kXmpNs;
  s += "\" xmlns:crs=\"";
  s += kCrsNs;
  s += "\" xmlns:tq=\"";
  s += kTarviloNs;
  s += "\">\n   <xmp:CreatorTool>Tarvilo</xmp:CreatorTool><xmp:Rating>" + rating_text(r) + "</xmp:Rating><xmp:Label>";
  s += xmp_label_word(r.label);
  s += "</xmp:Label>\n   <crs:ProcessVersion>11.0</crs:ProcessVersion><crs:HasSettings>True</crs:HasSettings>\n";
  // Exposure keeps its fraction, while the sliders are rounded: contrast 12.5 is written with the
  // value 13, -12.5 with -13.
  s += "   <crs:Exposure2012>" + format_f32(r.develop.exposure) + "</crs:Exposure2012><crs:Contrast2012>" +
       slider_text(r.develop.contrast) + "</crs:Contrast2012>\n";
  s += "   <crs:Highlights2012>" + slider_text(r.develop.highlights) + "</crs:Highlights2012><crs:Shadows2012>" +
       slider_text(r.develop.shadows) + "</crs:Shadows2012><crs:Saturation>" + slider_text(r.develop.saturation) +
       "</crs:Saturation>\n";
  s += "   <tq:Edits>" + edits_text(r) + "</tq:Edits>\n";
  s += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  return s;
}

std::vector<PropertySetting> xmp_export_properties(const Sidecar& r) {
  auto xmp = [](std::string local, std::string v) {
    return PropertySetting{std::string(kXmpNs), std::move(local), "xmp", std::move(v)};
  };
  auto crs = [](std::string local, std::string v) {
    return PropertySetting{std::string(kCrsNs), std::move(local), "crs", std::move(v)};
  };
  // The setter escapes values itself: the record's JSON goes in as text.
  return {
      xmp("CreatorTool", "Tarvilo"),
      xmp("Rating", rating_text(r)),
      xmp("Label", std::string(xmp_label_word(r.label))),
      crs("ProcessVersion", "11.0"),
      crs("HasSettings", "True"),
      crs("Exposure2012", format_f32(r.develop.exposure)),
      crs("Contrast2012", slider_text(r.develop.contrast)),
      crs("Highlights2012", slider_text(r.develop.highlights)),
      crs("Shadows2012", slider_text(r.develop.shadows)),
      crs("Saturation", slider_text(r.develop.saturation)),
      PropertySetting{std::string(kTarviloNs), "Edits", "tq", sidecar_to_json(r)},
  };
}

Result<size_t> export_xmp_task(const std::vector<XmpExportItem>& items, const fs::path& output_dir) {
  auto entries = prepare(items, output_dir);
  if (!entries) return fail(entries.error());
  size_t done = 0;
  for (const XmpEntry& e : *entries) {
    Status st = e.embed ? embed_into_jpeg(e.image, e.record) : write_new_file(e.target, xmp_export_text(e.record));
    // The first failure ends the run, and files already written stay. The message starts with
    // their count: if the third entry fails, it begins with 2.
    if (!st)
      return fail(std::to_string(done) + std::string(texts::kXmpWrittenSoFar) + path_text(e.target) + ": " +
                  st.error());
    ++done;
  }
  return done;
}

void register_xmp_export_command(CommandTable& table) { table.set("export_xmp", export_xmp_command); }

}  // namespace tarvilo
