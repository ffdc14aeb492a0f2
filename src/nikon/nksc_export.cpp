/*
 * Carries out the export_nksc command: each listed photo's record is taken from the request or its
 * sidecar, normalised, and handed to write_nksc together with its numbered label. The task holds
 * one process-wide lock for the whole run and resolves the label names once, from the preferences
 * and the locale, before the loop starts. A photo that fails is noted in the result and the loop
 * moves on, so one bad file does not stop the others. A record sent with the request is saved to
 * its sidecar before the edit file is touched.
 */
#include "nikon/nksc_export.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/paths.h"
#include "core/poisonable_mutex.h"
#include "core/raw_kinds.h"
#include "nikon/bridge.h"
#include "nikon/interchange_texts.h"
#include "records/sidecar_store.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// Both tables are indexed by label number minus one, and nksc_rating_label relies on that order:
// green is number 4 and sits at index 3.
constexpr std::array<std::string_view, 9> kEnglishNames = {"Red",  "Orange", "Yellow",  "Green", "Cyan",
                                                           "Blue", "Purple", "Magenta", "Pink"};
constexpr std::array<std::string_view, 9> kJapaneseNames = {"レッド", "オレンジ", "イエロー", "グリーン", "シアン",
                                                            "ブルー", "パープル", "マゼンタ", "ピンク"};

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// A property list file in XML or binary form; nullptr when it is missing or
// unreadable (every such case falls back to the defaults).
PlistPtr read_plist(const fs::path& p) {
  PlistPtr none(nullptr, plist_free);
  auto bytes = read_file(p);
  // The 64 MiB limit also keeps the size well inside the uint32_t that the parser calls below
  // take.
  if (!bytes || bytes->empty() || bytes->size() > (size_t{64} << 20)) return none;
  plist_t root = nullptr;
  if (plist_is_binary(bytes->data(), static_cast<uint32_t>(bytes->size())))
    plist_from_bin(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  else
    plist_from_xml(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  // A failed parse leaves root null; unique_ptr does not run its deleter on null, so the caller
  // sees the same empty pointer as for a missing file.
  return PlistPtr(root, plist_free);
}

// Null nodes and other node types give nullopt. libplist hands out a malloc'ed copy, which must be
// freed here once its text is in the std::string.
std::optional<std::string> plist_string(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  if (!s) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

// Null or a non-dictionary gives null, so lookups can be nested without checks in between. The
// node still belongs to the tree: the PlistPtr it came from must outlive it.
plist_t dict_item(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

// Japanese names when the first preferred language begins with "ja".
std::optional<bool> plist_prefers_japanese(const fs::path& prefs) {
  PlistPtr root = read_plist(prefs / ".GlobalPreferences.plist");
  // Nullopt means the file could not be read, and only then does the locale decide. A readable
  // file without a usable language list answers false, which selects English.
  if (!root) return std::nullopt;
  plist_t langs = dict_item(root.get(), "AppleLanguages");
  if (!langs || plist_get_node_type(langs) != PLIST_ARRAY || plist_array_get_size(langs) == 0) return false;
  auto first = plist_string(plist_array_get_item(langs, 0));
  return first && first->size() >= 2 && first->starts_with("ja");
}

// An absent key or an unexpected type counts as yes, so custom names are used only after an
// explicit false or 0.
bool use_default_labels(plist_t v) {
  if (!v) return true;
  if (plist_get_node_type(v) == PLIST_BOOLEAN) {
    uint8_t b = 1;
    plist_get_bool_val(v, &b);
    return b != 0;
  }
  if (plist_get_node_type(v) == PLIST_UINT) {
    uint64_t n = 1;
    plist_get_uint_val(v, &n);
    return n != 0;
  }
  return true;
}

// Unset and empty variables both come back empty, so an empty LC_ALL falls through to LC_MESSAGES.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// Built on first use and shared by the whole process, so two export tasks cannot interleave their
// reads and replacements.
PoisonableMutex& nksc_export_lock() {
  static PoisonableMutex m;
  return m;
}

// The arrays are created even when nothing goes into them, so the receiver finds every key.
Json result_json(const NkscExportResult& r) {
  Json j = Json::object();
  j["succeeded"] = r.succeeded;
  j["skipped"] = Json::array();
  for (const auto& p : r.skipped) j["skipped"].push_back(path_text(p));
  j["failures"] = Json::array();
  for (const auto& f : r.failures) {
    Json o = Json::object();
    o["imagePath"] = path_text(f.image);
    o["message"] = f.message;
    o["sidecarSaved"] = f.sidecar_saved;
    j["failures"].push_back(std::move(o));
  }
  j["warnings"] = Json::array();
  for (const auto& w : r.warnings) {
    Json o = Json::object();
    o["imagePath"] = path_text(w.image);
    o["items"] = w.items;
    j["warnings"].push_back(std::move(o));
  }
  return j;
}

Result<Json> export_nksc_command(CommandContext& ctx) {
  auto items = read_record_items(ctx.args, "items");
  if (!items) return fail(items.error());
  // The guard stays in scope until the result is built and so covers the whole export. Arguments
  // are read before it, so a malformed request does not start a file operation.
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto r = export_nksc_task(*items, nikon_helper_queries());
  if (!r) return fail(r.error());
  return result_json(*r);
}

}  // namespace

NkscLabelNames nksc_label_names(const std::optional<fs::path>& home, std::string_view locale_language) {
  fs::path prefs = (home ? *home : fs::path()) / "Library" / "Preferences";
  bool japanese = plist_prefers_japanese(prefs).value_or(locale_language.starts_with("ja"));
  const auto& defaults = japanese ? kJapaneseNames : kEnglishNames;
  NkscLabelNames names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::string(defaults[i]);
  PlistPtr nx = read_plist(prefs / "com.nikon.NkFramework.Common.plist");
  plist_t labels = dict_item(dict_item(nx.get(), "XMP"), "LabelName");
  if (!labels || plist_get_node_type(labels) != PLIST_DICT) return names;
  if (use_default_labels(plist_dict_get_item(labels, "UseDefaultLabel"))) return names;
  // Keys run from "1" to "9": key "4" replaces names[3]. A missing or non-string entry keeps the
  // default of the chosen language.
  for (size_t i = 0; i < 9; ++i) {
    std::string key = std::to_string(i + 1);
    if (auto s = plist_string(plist_dict_get_item(labels, key.c_str()))) names[i] = *s;
  }
  return names;
}

NkscLabelNames nksc_label_names_from_environment() {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME")) home = fs::path(h);
  // The first of these that is set names the language, as for messages.
  std::string_view lang = env("LC_ALL");
  if (lang.empty()) lang = env("LC_MESSAGES");
  if (lang.empty()) lang = env("LANG");
  return nksc_label_names(home, lang);
}

// A label outside these five leaves rl.label empty. "green" gives 4 with names[3], so a name
// customised in NX Studio is carried along.
NkscRatingLabel nksc_rating_label(const Sidecar& record, const NkscLabelNames& names) {
  NkscRatingLabel rl;
  rl.rating = record.rating;
  uint32_t n = 0;
  if (record.label == "red") n = 1;
  else if (record.label == "yellow") n = 3;
  else if (record.label == "green") n = 4;
  else if (record.label == "blue") n = 6;
  else if (record.label == "purple") n = 7;
  if (n) rl.label = std::make_pair(n, names[n - 1]);
  return rl;
}

NkscQueries nikon_helper_queries() {
  NkscQueries q;
  q.full_size = [](const fs::path& p) { return nikon_full_size(p); };
  q.auto_white_balance = [](const fs::path& p) -> Result<std::pair<uint32_t, double>> {
    auto wb = nikon_auto_white_balance(p);
    if (!wb) return fail(wb.error());
    return std::make_pair(wb->color_temperature, wb->tint);
  };
  return q;
}

Result<NkscExportResult> export_nksc_task(const std::vector<NkscExportItem>& items, const NkscQueries& queries) {
  auto lock = nksc_export_lock().lock();
  if (!lock) return fail(lock.error());
  NkscLabelNames names = nksc_label_names_from_environment();
  NkscExportResult r;
  for (const NkscExportItem& item : items) {
    // A skipped photo counts neither as a success nor as a failure.
    if (!is_nikon_raw_path(item.image)) {
      r.skipped.push_back(item.image);
      continue;
    }
    Sidecar record;
    bool saved = false;
    if (!item.data) {
      auto stored = read_sidecar(item.image);
      if (!stored) {
        r.failures.push_back({item.image, std::string(texts::kNkscSettingsUnreadable) + stored.error(), false});
        continue;
      }
      // Without a stored sidecar the default record is exported, which is not an error.
      if (*stored) record = **stored;
    } else {
      // If the sidecar cannot be saved, the edit file is left alone. Once it is saved, `saved`
      // tells the caller so even when write_nksc fails afterwards.
      if (auto w = write_sidecar(item.image, *item.data); !w) {
        r.failures.push_back({item.image, w.error(), false});
        continue;
      }
      saved = true;
      record = *item.data;
    }
    record = normalize_sidecar(std::move(record));
    auto w = write_nksc(item.image, nksc_rating_label(record, names), record, queries);
    if (!w) {
      r.failures.push_back({item.image, w.error(), saved});
      continue;
    }
    // A photo with warnings still counts as succeeded.
    ++r.succeeded;
    if (!w->empty()) r.warnings.push_back({item.image, std::move(*w)});
  }
  return r;
}

void register_nksc_export_command(CommandTable& table) { table.set("export_nksc", export_nksc_command); }

}  // namespace tarvilo
