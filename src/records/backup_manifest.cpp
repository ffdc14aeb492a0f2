/*
 * Converts between the folder paths of a nested backup and the JSON text of its manifest. Writing
 * turns each relative path into an entry with manifest_entry and then stores the list with
 * backup_manifest_text. Reading runs the other way: parse_backup_manifest checks only the JSON
 * shape, and manifest_entry_names then decodes one entry and refuses unfit names. A parsed entry
 * is therefore still raw text and must pass that second step before it is used as a path.
 */
#include "records/backup_manifest.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/percent.h"
#include "core/utf8.h"
#include "records/backup.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadRelative = "バックアップの相対パスが不正です";

// "missing field `k`", "invalid type: …" and the like, with where reading
// stopped, for a manifest of the right syntax but the wrong shape.
std::string shape_error(std::string what, JsonPos pos) { return what + position_suffix(pos); }

Result<std::vector<std::string>> manifest_folders(const StrictJson& v) {
  std::vector<std::string> out;
  if (v.kind != StrictJson::Kind::Array) return fail(shape_error("invalid type: expected a sequence of strings", v.end));
  for (const StrictJson& item : v.items) {
    if (item.kind != StrictJson::Kind::String) return fail(shape_error("invalid type: expected a string", item.end));
    out.push_back(item.text);
  }
  return out;
}

Result<uint32_t> manifest_version(const StrictJson& v) {
  if (v.kind != StrictJson::Kind::Unsigned) return fail(shape_error("invalid type: expected u32", v.end));
  // Checked before the cast, which would otherwise wrap: 4294967296 would become 0. No particular
  // version is demanded here.
  if (v.u > UINT32_MAX) return fail(shape_error("invalid value: expected u32", v.end));
  return static_cast<uint32_t>(v.u);
}

// Names the plain form carries as they are.
bool is_plain_name(std::string_view name) {
  // A "%" is allowed, because a plain entry is never decoded: "50%" is stored and read back as it
  // is.
  return utf8::is_valid(name) && name.find(':') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// "%" itself must be escaped, or a folder really named "%41" would come back as "A"; it is written
// "%2541" instead.
bool must_escape(unsigned char c) { return c == '%' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F; }

std::string escaped_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = utf8::sequence_length(name, i);
    auto c = static_cast<unsigned char>(name[i]);
    // A length of 0 marks an invalid sequence. Only its first byte is escaped and the scan resumes
    // at the next one, so no byte is lost: the bytes 61 FF 3A become "a%FF%3A".
    if (n == 0 || (n == 1 && must_escape(c))) {
      append_percent_escape(out, c);
      i += 1;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
  }
  return out;
}

// An escaped name's bytes; every malformed escape refuses the entry (an
// encoded NUL too, which would cut the name at every system call).
Result<std::string> unescaped_name(std::string_view text) {
  auto name = percent_decode(text);
  if (!name) return fail(std::string(kBadRelative));
  return name;
}

std::vector<std::string_view> split_at_slash(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    // Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "" and "b", and
    // an empty text gives one empty piece.
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// A name the walk of a backup could have copied; anything else could step
// outside the folder or into a place no backup writes.
bool is_folder_name_of_a_backup(std::string_view name) {
  // The slash test matters for decoded names: "a%2Fb" is a single piece when split, but decodes to
  // "a/b".
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !is_skipped_folder_name(lossy_utf8(name));
}

}  // namespace

Result<BackupManifest> parse_backup_manifest(std::string_view text) {
  auto doc = parse_strict_json(text, {.refuse_duplicate_keys = true});
  if (!doc) return fail(doc.error());
  // Both point into doc, which must stay alive and unchanged until the values are copied out
  // below.
  const StrictJson* version = nullptr;
  const StrictJson* folders = nullptr;
  if (doc->kind == StrictJson::Kind::Object) {
    for (const StrictMember& m : doc->members) {
      if (m.key == "version") version = &m.value;
      if (m.key == "folders") folders = &m.value;
    }
    if (!version) return fail(shape_error("missing field `version`", doc->end));
    if (!folders) return fail(shape_error("missing field `folders`", doc->end));
  } else if (doc->kind == StrictJson::Kind::Array) {
    // The array form has no keys, so position alone tells the two values apart.
    if (doc->items.size() != 2) {
      return fail(shape_error("invalid length " + std::to_string(doc->items.size()) +
                                  ", expected struct Manifest with 2 elements", doc->end));
    }
    version = &doc->items[0];
    folders = &doc->items[1];
  } else {
    return fail(shape_error("invalid type: expected struct Manifest", doc->end));
  }
  BackupManifest m;
  auto v = manifest_version(*version);
  if (!v) return fail(v.error());
  m.version = *v;
  auto f = manifest_folders(*folders);
  if (!f) return fail(f.error());
  m.folders = std::move(*f);
  return m;
}

std::string backup_manifest_text(const std::vector<std::string>& folders) {
  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["folders"] = folders;
  return manifest.dump();
}

// A single unplain name switches the whole entry to the escaped form: "a/b:c" becomes
// "escaped:a/b%3Ac". An empty path has no names, counts as plain and gives the empty entry. The
// path must not end in a slash, which would add an empty name that reading refuses.
std::string manifest_entry(const fs::path& relative) {
  std::vector<std::string> names;
  for (const fs::path& piece : relative) names.push_back(piece.native());
  bool plain = std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_plain_name(n); });
  std::string out = plain ? "" : std::string(kEscapedEntryPrefix);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += plain ? names[i] : escaped_name(names[i]);
  }
  return out;
}

Result<std::vector<std::string>> manifest_entry_names(std::string_view entry) {
  bool escaped = entry.starts_with(kEscapedEntryPrefix);
  if (escaped) entry.remove_prefix(kEscapedEntryPrefix.size());
  std::vector<std::string> names;
  // Only the plain empty entry means the backed-up folder itself. A bare "escaped:" goes on,
  // splits into one empty name and is refused.
  if (entry.empty() && !escaped) return names;
  // Applies to both forms, since the escaped one writes these characters as "%3A" and "%5C".
  if (entry.find(':') != std::string_view::npos || entry.find('\\') != std::string_view::npos) {
    return fail(std::string(kBadRelative));
  }
  for (std::string_view piece : split_at_slash(entry)) {
    std::string name(piece);
    if (escaped) {
      auto raw = unescaped_name(piece);
      if (!raw) return fail(raw.error());
      name = std::move(*raw);
    }
    // Runs on the decoded name, so "%2E%2E" is refused just like "..".
    if (!is_folder_name_of_a_backup(name)) return fail(std::string(kBadRelative));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tarvilo
