// One NKSC file: the rating and label packet, the edit history, the backup
// and the durable replacement.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "nikon/interchange_texts.h"
#include "nikon/nksc_edits.h"
#include "nikon/nksc_export.h"
#include "nikon/texts.h"
#include "nikon/xmp_export.h"
#include "records/data_folder.h"
#include "xmp/texts.h"
#include "xmp/xml_scanner.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// The begin attribute holds the three bytes of the UTF-8 byte order mark. The same wrapper goes
// around the outer document and the packet encoded inside it.
constexpr std::string_view kPacketHeader = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
constexpr std::string_view kPacketTrailer = "<?xpacket end=\"w\"?>";
constexpr std::string_view kTrimAll = "/////////////////////w==";
// Finding one of these ids in an existing history makes write_nksc store the merged history even
// when the record has no development or geometry; otherwise settings since removed from the record
// would stay in the file.
constexpr std::array<std::string_view, 5> kHistoryFilters = {
    "nikon::NXHistory", "nikon::ExposureSettings", "nikon::WhiteBalance", "nikon::PictureControl",
    "nikon::NoiseReduction"};

// Namespace declarations in scope while scanning: each prefix maps to its
// innermost URI; leaving an element undoes what it declared.
class NsScope {
 public:
  // Every successful call needs one leave(), also for an empty tag. On failure no mark is pushed
  // and declarations already read stay in the map, so the scope must not be used any further.
  Status enter(const xml::Event& e) {
    size_t mark = undo_.size();
    for (const auto& a : e.attributes) {
      // Every value must read as XML, also the ones not looked at.
      if (a.raw_value.find('&') != std::string_view::npos)
        if (auto v = xml::unescape_xml(a.raw_value); !v) return fail(xml_error_message(v.error()));
      std::string_view prefix;
      // The default namespace is kept under the empty prefix. Attributes that declare nothing have
      // only been checked at this point.
      if (a.key == "xmlns")
        prefix = "";
      else if (a.key.starts_with("xmlns:"))
        prefix = a.key.substr(6);
      else
        continue;
      auto uri = xml::unescape_xml(a.raw_value);
      if (!uri) return fail(xml_error_message(uri.error()));
      // A prefix seen for the first time gets an empty URI here, and that is what undo restores.
      // The entry stays in the map, but an empty URI matches none of the namespaces asked for.
      auto& slot = map_[std::string(prefix)];
      undo_.push_back({std::string(prefix), slot});
      slot = std::move(*uri);
    }
    marks_.push_back(mark);
    return ok();
  }
  // Undoing in reverse order brings back the value from before the element even if it changed a
  // prefix twice. Call it after testing the end tag's name, because an element's own declarations
  // still apply to its end tag.
  void leave() {
    size_t mark = marks_.back();
    marks_.pop_back();
    while (undo_.size() > mark) {
      map_[undo_.back().first] = std::move(undo_.back().second);
      undo_.pop_back();
    }
  }
  // Elements are matched by namespace URI, so a document that binds another prefix to the same URI
  // is still recognised. An undeclared prefix does not match.
  bool is(std::string_view qname, std::string_view ns, std::string_view local) const {
    auto [prefix, name] = xml::split_qname(qname);
    if (name != local) return false;
    auto it = map_.find(std::string(prefix));
    return it != map_.end() && it->second == ns;
  }

 private:
  std::unordered_map<std::string, std::string> map_;
  std::vector<std::pair<std::string, std::string>> undo_;
  std::vector<size_t> marks_;
};

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The byte range of the rating and label packet's rdf:value content.
Result<Span> locate_packet(std::string_view doc) {
  enum class Kind { Packets, Value, Other };
  // One entry per open element. The parent's kind decides whether an rdf:value is the packet's:
  // only a direct child of ast:XMLPackets counts, and rdf:value elsewhere is passed over.
  std::vector<Kind> stack;
  NsScope ns;
  size_t packets = 0;
  enum class State { NotFound, Inside, Found } state = State::NotFound;
  Span r;
  bool root_seen = false;
  xml::Scanner sc(doc);
  for (;;) {
    auto ev = sc.next();
    if (!ev) return fail(xml_error_message(ev.error()));
    if (!*ev) break;
    const xml::Event& e = **ev;
    // Runs before the stack changes, so stack.size() is the number of elements open around this
    // event.
    if (auto bad = check_root_level(e, stack.size(), root_seen)) return fail(xml_error_message(*bad));
    switch (e.kind) {
      case xml::EventKind::StartTag: {
        TRY_STATUS(ns.enter(e));
        if (ns.is(e.name, kAstNs, "XMLPackets")) {
          stack.push_back(Kind::Packets);
          ++packets;
        } else if (ns.is(e.name, kRdfNs, "value") && !stack.empty() && stack.back() == Kind::Packets) {
          // A second value is refused even within the same ast:XMLPackets, since replacing one of
          // two would leave the other with the old rating.
          if (state != State::NotFound) return fail(std::string(texts::kNkscSeveralPackets));
          stack.push_back(Kind::Value);
          state = State::Inside;
          r.begin = e.end;
        } else {
          stack.push_back(Kind::Other);
        }
        break;
      }
      case xml::EventKind::EmptyTag:
        TRY_STATUS(ns.enter(e));
        // An empty element has no value but still counts: alone it ends in kNkscNoPacket, beside a
        // full one in kNkscSeveralPackets.
        if (ns.is(e.name, kAstNs, "XMLPackets")) ++packets;
        ns.leave();
        break;
      case xml::EventKind::EndTag:
        if (stack.empty()) return fail(xml_error_message(texts::kXmlUnmatchedEndTag));
        // The kind on top of the stack identifies the value's end, so an rdf:value nested
        // elsewhere cannot end the span.
        if (stack.back() == Kind::Value) {
          r.end = e.begin;
          state = State::Found;
        }
        stack.pop_back();
        ns.leave();
        break;
      default: break;
    }
  }
  // Broken XML is reported ahead of a wrong number of packets, which could be a mere consequence
  // of it.
  if (!stack.empty()) return fail(xml_error_message(texts::kXmlMissingEndTag));
  if (!root_seen) return fail(xml_error_message(texts::kXmlNoRoot));
  if (packets >= 2) return fail(std::string(texts::kNkscSeveralPackets));
  if (state != State::Found) return fail(std::string(texts::kNkscNoPacket));
  return r;
}

// The unescaped text of the one nine:NineEdits element, nullopt without one.
Result<std::optional<std::string>> find_history(std::string_view doc) {
  NsScope ns;
  xml::Scanner sc(doc);
  size_t open_at = 0;
  bool open = false, found = false;
  std::optional<std::string> history;
  // Counts open elements so that a stray end tag is refused before leave(), which needs a mark to
  // pop.
  size_t depth = 0;
  for (;;) {
    auto ev = sc.next();
    if (!ev) return fail(xml_error_message(ev.error()));
    if (!*ev) break;
    const xml::Event& e = **ev;
    switch (e.kind) {
      case xml::EventKind::StartTag:
        TRY_STATUS(ns.enter(e));
        ++depth;
        if (ns.is(e.name, kNineNs, "NineEdits")) {
          // `open` catches a NineEdits nested in another, `found` a second one after the first has
          // closed.
          if (open || found) return fail(std::string(texts::kNkscSeveralEdits));
          open = true;
          open_at = e.end;
        }
        break;
      case xml::EventKind::EmptyTag:
        TRY_STATUS(ns.enter(e));
        if (ns.is(e.name, kNineNs, "NineEdits")) return fail(std::string(texts::kNkscEmptyEdits));
        ns.leave();
        break;
      case xml::EventKind::EndTag:
        if (depth == 0) return fail(xml_error_message(texts::kXmlUnmatchedEndTag));
        // Tested before ns.leave(), because the prefix may be declared on the NineEdits element
        // itself. The history is an XML document stored as escaped text, so one round of
        // unescaping yields the text that merge_edit_history takes.
        if (ns.is(e.name, kNineNs, "NineEdits")) {
          if (!open) return fail(std::string(texts::kNkscBadEdits));
          auto text = xml::unescape_xml(doc.substr(open_at, e.begin - open_at));
          if (!text) return fail(xml_error_message(text.error()));
          history = std::move(*text);
          open = false;
          found = true;
        }
        --depth;
        ns.leave();
        break;
      default: break;
    }
  }
  return history;
}

// Covers Unicode white space, not just XML's four characters, so a no-break space between base64
// lines is dropped as well.
bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Does no checking of its own: len must come from utf8::sequence_length for the same position. The
// bytes E3 80 80 give 3 << 12 with two zero parts, that is 0x3000, the ideographic space.
uint32_t code_point_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Follows symbolic links. Every stat error reads as absent, including a folder that may not be
// searched.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Folders that already exist are not an error, so callers need not check first.
Status make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return fail(os_error_text(ec));
  return ok();
}

}  // namespace

std::string empty_rating_label_packet() {
  std::string p(kPacketHeader);
  p += "<x:xmpmeta xmlns:x=\"";
  p += kXmpMetaNs;
  p += "\"><rdf:RDF xmlns:rdf=\"";
  p += kRdfNs;
  p += "\"><rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta>";
  p += kPacketTrailer;
  return p;
}

// The packet is inserted without escaping, so it must come from encode_rating_label_packet. The
// history elements are absent on purpose: write_nksc adds them when there is something to store.
std::string nksc_template(std::string_view encoded_packet) {
  std::string d;
  d += kPacketHeader;
  d += "\n<x:xmpmeta xmlns:x=\"";
  d += kXmpMetaNs;
  d += "\" x:xmptk=\"XMP Core 5.5.0\">\n";
  d += "   <rdf:RDF xmlns:rdf=\"";
  d += kRdfNs;
  d += "\">\n";
  d += "      <rdf:Description rdf:about=\"core-sidear-tags/1.0\"\n";
  d += "            xmlns:sdc=\"" + std::string(kSdcNs) + "\"\n";
  d += "            xmlns:ast=\"" + std::string(kAstNs) + "\"\n";
  d += "            xmlns:astype=\"" + std::string(kAstypeNs) + "\">\n";
  d += "         <sdc:about>nikon sidecar/1.0</sdc:about>\n";
  d += "         <sdc:version>1.1.0</sdc:version>\n";
  d += "         <ast:about>core-asteroid-tags</ast:about>\n";
  d += "         <ast:version>11.0.0.3000</ast:version>\n";
  // This nesting is what locate_packet looks for, so the next export can find the packet again.
  d += "         <ast:XMLPackets rdf:parseType=\"Resource\">\n";
  d += "            <rdf:value>";
  d += encoded_packet;
  d += "</rdf:value>\n";
  d += "            <astype:Type>Binary</astype:Type>\n";
  d += "         </ast:XMLPackets>\n";
  d += "      </rdf:Description>\n";
  d += "   </rdf:RDF>\n";
  d += "</x:xmpmeta>\n";
  d += kPacketTrailer;
  d += "\n";
  return d;
}

// 99 bytes become 132 base64 characters: a line of 76, one five-character reference, then 56 more,
// 137 in all. The separator stands between lines, not after the last.
std::string encode_rating_label_packet(std::string_view packet) {
  std::string b = encode_base64(packet);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 5);
  for (size_t i = 0; i < b.size(); i += 76) {
    if (i) out += "&#xA;";
    out.append(b, i, 76);
  }
  return out;
}

Result<std::string> decode_rating_label_packet(std::string_view raw) {
  // Unescaping comes first because the line breaks are character references; only then can they be
  // dropped as white space before the strict decoder sees the text.
  auto text = xml::unescape_xml(raw);
  if (!text) return fail(xml_error_message(text.error()));
  std::string compact;
  compact.reserve(text->size());
  for (size_t i = 0; i < text->size();) {
    size_t len = utf8::sequence_length(*text, i);
    // A length of 0 marks an invalid sequence; going on would also leave i where it is and loop
    // forever.
    if (len == 0) return fail(std::string(texts::kNkscPacketUnreadable) + "invalid UTF-8");
    if (!is_unicode_white_space(code_point_at(*text, i, len))) compact.append(*text, i, len);
    i += len;
  }
  auto bytes = decode_base64(compact);
  if (!bytes) return fail(std::string(texts::kNkscPacketUnreadable) + bytes.error());
  if (!utf8::is_valid(*bytes)) return fail(std::string(texts::kNkscPacketUnreadable) + "the packet is not UTF-8");
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_nksc_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  struct stat st {};
  // Only ENOENT counts as an absent file. Were another read error taken for absence, write_nksc
  // would start from the empty template instead of the existing edits.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return fail(path_text(path) + ": " + bytes.error());
}

// The first 8 digest bytes become 16 hex digits, so "a.nef.nksc" turns into "a.nef.nksc.", those
// digits and ".bak". Equal content gives an equal name, which backup_nksc uses to spot a backup it
// already has.
std::string backup_file_name(std::string_view nksc_name, std::string_view content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(nksc_name);
  name += '.';
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  name += ".bak";
  return name;
}

std::string backup_failed_message(std::string_view error) {
  return std::string(texts::kNkscBackupFailed) + std::string(error);
}

// The temporary lies in the target's own folder, so the final rename stays within one file system
// and can replace the target in a single step.
fs::path temp_path_for(const fs::path& folder, std::string_view name) {
  return folder / ("." + std::string(name) + ".tarvilo-tmp");
}

Status backup_nksc(const fs::path& photo_folder, std::string_view nksc_name, std::string_view content) {
  auto data = ensure_sidecar_dir(photo_folder);
  if (!data) return fail(data.error());
  fs::path dir = *data / "nksc-backups";
  TRY_STATUS(make_folders(dir));
  std::string name = backup_file_name(nksc_name, content);
  // The name is derived from the content, so an existing file of that name is taken as this backup
  // and repeated exports do not pile up copies.
  if (path_exists(dir / name)) return ok();
  return write_file_durably(dir / name, temp_path_for(dir, name), content, std::nullopt);
}

namespace {

// The temporary's fixed name is ours alone while we write it. One left by a
// killed export (its writer's lock is free) is reclaimed rather than failing
// every later write of that file; one whose writer still runs is left alone.
// Answers the descriptor, or -1 with errno set.
int create_fixed_temporary(const fs::path& temp) {
  // Runs at most twice: one attempt, and one more after an abandoned temporary has been removed. A
  // name that is taken again by then belongs to another writer, and the call gives up.
  for (bool reclaimed = false;; reclaimed = true) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (lock_new_temporary(fd)) return fd;
      ::close(fd);  // another run's reclaim took it in that instant
      errno = EEXIST;
      return -1;
    }
    if (errno != EEXIST) return -1;
    if (reclaimed || !remove_abandoned_temporary(temp, 0)) {
      // Set again because the calls before it may have changed errno, which the caller turns into
      // the message.
      errno = EEXIST;
      return -1;
    }
  }
}

}  // namespace

// The new content goes to the temporary, is synced, and takes the target's place by rename, so a
// reader finds either the old file or the complete new one. With `expected` given, the target must
// still hold that content just before the swap.
Status write_file_durably(const fs::path& target, const fs::path& temp, std::string_view bytes,
                          const std::optional<std::optional<std::string>>& expected) {
  int fd = create_fixed_temporary(temp);
  // A temporary that is not ours is never removed.
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd lock;
  // Removes the temporary while the writer's lock is still held, so the name cannot yet have
  // passed to another run. Error texts are built before this runs, so its own calls cannot disturb
  // errno.
  auto failed = [&](std::string text) -> Status {
    ::unlink(temp.c_str());
    if (fd >= 0) ::close(fd);
    return fail(std::move(text));
  };
  if (auto w = write_all(fd, bytes); !w) return failed(w.error());
  // Syncing before the rename keeps a crash from leaving the target's name on data that never
  // reached the disk. An interrupted fsync is repeated.
  while (::fsync(fd) != 0)
    if (errno != EINTR) return failed(os_error_text(errno));
  if (expected) {
    auto now = read_nksc_file(target);
    if (!now) return failed(now.error());
    // Comparing the optionals covers absence too: a file that appeared since the first read
    // differs from an expected nullopt and stops the write.
    if (*now != *expected) return failed(std::string(texts::kNkscChanged));
  }
  // The data is on the disk: closing now means a close error can never be
  // reported after the rename has already replaced the file. A duplicate
  // keeps the writer's lock until the rename is done.
  lock = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int rc = ::close(fd);
  // Cleared before the result is looked at, so `failed` does not close the same descriptor twice.
  fd = -1;
  if (rc != 0) return failed(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(os_error_text(errno));
  return ok();
}

// The complete new document is built in memory first, so a parsing, query or merge error leaves
// the disk as it was. Only then come the backup, the NKSC_PARAM folder and the replacement, in
// that order.
Result<std::vector<std::string>> write_nksc(const fs::path& photo, const NkscRatingLabel& rl, const Sidecar& record,
                                            const NkscQueries& queries) {
  if (!path_exists(photo)) return fail(std::string(texts::kNkscImageMissing));
  fs::path folder = photo.parent_path();
  if (folder.empty()) return fail(std::string(texts::kNkscNoFolder));
  fs::path file_name = photo.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail(std::string(texts::kNkscNoFileName));
  // The photo's extension is kept: "a.nef" gets "NKSC_PARAM/a.nef.nksc", so "a.nef" and "a.nrw" do
  // not share an edit file.
  std::string nksc_name = file_name.native() + ".nksc";
  fs::path nksc_dir = folder / "NKSC_PARAM";
  fs::path nksc_path = nksc_dir / nksc_name;

  auto old = read_nksc_file(nksc_path);
  if (!old) return fail(old.error());

  std::string doc;
  if (*old) {
    if (!utf8::is_valid(**old)) return fail(std::string(texts::kNkscNotUtf8));
    auto span = locate_packet(**old);
    if (!span) return fail(span.error());
    auto packet = decode_rating_label_packet(std::string_view(**old).substr(span->begin, span->end - span->begin));
    if (!packet) return fail(packet.error());
    auto updated = set_rating_label_properties(*packet, rl);
    if (!updated) return fail(updated.error());
    doc = **old;
    // The span was measured in the old text and doc is still an exact copy of it, so the offsets
    // fit. Bytes outside the span stay as they were.
    doc.replace(span->begin, span->end - span->begin, encode_rating_label_packet(*updated));
  } else {
    auto packet = set_rating_label_properties(empty_rating_label_packet(), rl);
    if (!packet) return fail(packet.error());
    doc = nksc_template(encode_rating_label_packet(*packet));
  }

  const Transform& t = record.transform;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  // The dimensions are needed just to turn the crop into pixels, so the helper is not asked
  // without one, nor when straightening exceeds 10 degrees either way; exactly 10 still asks. A
  // failed query fails the photo.
  if (t.crop && std::fabs(t.rotation) <= 10) {
    auto s = queries.full_size(photo);
    if (!s) return fail(s.error());
    size = *s;
  }
  std::optional<AutoWb> wb;
  // At this setting the record needs the photo's own colour temperature and tint, which the helper
  // supplies. The path is checked as UTF-8 before it is passed on.
  if (record.develop.nikon && record.develop.nikon->white_balance == 4096) {
    if (!utf8::is_valid(photo.native())) return fail(std::string(texts::kPathNotUtf8));
    auto w = queries.auto_white_balance(photo);
    if (!w) return fail(w.error());
    wb = AutoWb{w->first, w->second};
  }

  auto history = find_history(doc);
  if (!history) return fail(history.error());
  auto merged = merge_edit_history(*history, record, size, wb);
  if (!merged) return fail(merged.error());

  // When this stays false the merged text is dropped and the history element is left untouched,
  // though the merge's warnings are still returned.
  bool rewrite = record.develop.nikon || t.rotation != 0 || t.orientation_rotation != 0 || t.crop;
  if (*history)
    for (std::string_view id : kHistoryFilters)
      if ((*history)->find(id) != std::string::npos) rewrite = true;
  if (rewrite) {
    std::vector<PropertySetting> nine = {{std::string(kNineNs), "NineEdits", "nine", merged->text}};
    // A history that already exists keeps its own about and version; they are set only together
    // with a new one.
    if (!*history) {
      nine.push_back({std::string(kNineNs), "about", "nine", "nine-tags"});
      nine.push_back({std::string(kNineNs), "version", "nine", "2.0.0"});
    }
    // Beyond 10 degrees in either direction the Trim property is not set here, so a value already
    // in the document stays.
    if (std::fabs(t.rotation) <= 10) nine.push_back({std::string(kNineNs), "Trim", "nine", std::string(kTrimAll)});
    auto set = set_description_properties(doc, nine);
    if (!set) return fail(set.error());
    doc = std::move(*set);
  }

  // An identical document ends the work here: no backup, no write, and the file keeps its
  // modification time.
  if (*old && doc == **old) return std::move(merged->warnings);
  // The backup precedes the replacement, and a failed backup stops the export while the old file
  // is still in place.
  if (*old)
    if (auto b = backup_nksc(folder, nksc_name, **old); !b) return fail(backup_failed_message(b.error()));
  TRY_STATUS(make_folders(nksc_dir));
  // in_place wraps *old in an outer optional that is always set. A file absent at the first read
  // is thus expected to be absent still, rather than going unchecked.
  TRY_STATUS(write_file_durably(nksc_path, temp_path_for(nksc_dir, nksc_name), doc,
                                std::optional<std::optional<std::string>>(std::in_place, *old)));
  return std::move(merged->warnings);
}

}  // namespace tarvilo
