// Crash test of copying and moving photos with their records: the photos lie
// in DIR/work/src (or on /dev/shm for moves across volumes) and go to
// DIR/work/dest.
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "browse/folder_ops.h"
#include "core/atomic_file.h"
#include "core/file_copy.h"
#include "crash_common.h"
#include "crash_scenarios.h"

namespace crash {

namespace {

using tarvilo::browse::TransferMode;

// Every step rebuilds this from DIR/layout instead of passing it on. src has to be stored there
// because it may lie outside DIR, while pristine and dest always follow from DIR.
struct Layout {
  fs::path pristine, src, dest;
  TransferMode mode;
};

// Reads the two lines transfer_init wrote, source folder first and mode second, so transfer_init
// must have run. Any mode text other than exactly "copy" means a move.
Layout layout(const fs::path& dir) {
  std::ifstream in(dir / "layout");
  std::string src, mode;
  std::getline(in, src);
  std::getline(in, mode);
  return {dir / "pristine", src, dir / "work" / "dest", mode == "copy" ? TransferMode::Copy : TransferMode::Move};
}

std::string photo_name(int i) { return "IMG_" + std::to_string(1000 + i) + ".jpg"; }

// A photo's bytes follow from its name, so any file can be told apart as a
// whole photo (which one) or a torn one.
std::string photo_bytes(const std::string& name, size_t size) {
  std::string out = "PHOTO " + name + " " + std::to_string(size) + "\n";
  // The seed is the name alone, so whole_photo can rebuild the same bytes later. The standard
  // leaves std::hash to the implementation, so photos must be checked by the same build that made
  // them.
  std::mt19937_64 rng(std::hash<std::string>{}(name));
  while (out.size() < size) {
    uint64_t v = rng();
    // The last draw is cut to fit. For IMG_1000.jpg at 1001 bytes the header takes 24, 122 draws
    // add 976, and one more adds a single byte. A size below the header's length leaves just the
    // header.
    out.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - out.size()));
  }
  return out;
}

// The photo a file holds whole, or "" for anything else.
std::string whole_photo(const fs::path& p) {
  std::string bytes = read_all(p);
  if (!bytes.starts_with("PHOTO ")) return {};
  size_t sp1 = bytes.find(' ', 6), nl = bytes.find('\n');
  if (sp1 == std::string::npos || nl == std::string::npos || nl < sp1) return {};
  std::string name = bytes.substr(6, sp1 - 6);
  size_t size = std::strtoull(bytes.substr(sp1 + 1, nl - sp1 - 1).c_str(), nullptr, 10);
  // The header only says what to expect; the whole file is then compared with the rebuilt bytes,
  // so a cut, extended or altered file gives "". The name returned is the one in the contents,
  // which may differ from the file's own.
  return bytes == photo_bytes(name, size) ? name : std::string();
}

// Every fifth photo has no record; one in five keeps it in the legacy folder.
std::optional<std::string> record_of(int i) {
  if (i % 5 == 4) return std::nullopt;
  // The note carries the photo's name, so no two records have the same text and a record that ends
  // up beside the wrong photo fails the comparison in transfer_check.
  return "{\"rating\":" + std::to_string(i % 6) + ",\"selectionStatus\":\"picked\",\"note\":\"" + photo_name(i) + "\"}";
}
// Of photos 0 to 4, the first three have a current record, 3 has a legacy one and 4 has none; the
// pattern repeats from 5.
bool legacy_record(int i) { return i % 5 == 3; }

// Counts in the pristine set up to the first missing number, not in the work folders, so a photo
// the transfer lost is still expected.
int count_of(const fs::path& dir) {
  int n = 0;
  while (fs::exists(dir / "pristine" / "src" / photo_name(n))) ++n;
  return n;
}

bool ours(const std::string& name) {
  return tarvilo::is_temporary_name(name, "", tarvilo::kCopyTempExtension) ||
         tarvilo::is_temporary_name(name, "", "tmp");
}

// The record beside a photo named `name` in `folder`: current, else legacy.
std::optional<std::string> record_beside(const fs::path& folder, const std::string& name) {
  for (const char* data : {"tarvilo", "lenscradle"}) {
    fs::path p = folder / data / (name + ".json");
    if (fs::is_regular_file(p)) return read_all(p);
  }
  return std::nullopt;
}

}  // namespace

int transfer_init(const fs::path& dir, const std::string& mode, const std::string& src_root, int n, size_t size) {
  fs::remove_all(dir / "pristine");
  for (int i = 0; i < n; ++i) {
    write_all(dir / "pristine" / "src" / photo_name(i), photo_bytes(photo_name(i), size));
    if (auto r = record_of(i))
      write_all(dir / "pristine" / "src" / (legacy_record(i) ? "lenscradle" : "tarvilo") / (photo_name(i) + ".json"), *r);
  }
  std::ofstream(dir / "layout") << (src_root.empty() ? (dir / "work" / "src").string() : src_root + "/src") << "\n"
                                << mode << "\n";
  return 0;
}

int transfer_prepare(const fs::path& dir) {
  Layout l = layout(dir);
  // With the default layout the source lies inside work, so this must come before the source is
  // laid out again. A source elsewhere is not touched here, which is why reset_tree gets its path.
  fs::remove_all(dir / "work");
  reset_tree(l.pristine / "src", l.src);
  fs::create_directories(l.dest);
  return 0;
}

int transfer_run(const fs::path& dir, bool again) {
  Layout l = layout(dir);
  std::vector<std::string> paths;
  for (int i = 0, n = count_of(dir); i < n; ++i) {
    fs::path p = l.src / photo_name(i);
    // Run again, a move takes what is still at the source.
    if (!again || l.mode == TransferMode::Copy || fs::exists(p)) paths.push_back(p.string());
  }
  mark(dir, again ? "rerun-started" : "started");
  tarvilo::Result<std::vector<std::string>> r;
  {
    // The inner scope ends before the next mark, so only the transfer itself runs armed and the
    // N-th call of a kind is counted within it.
    Armed armed;
    r = tarvilo::browse::transfer_images(paths, l.dest.string(), l.mode);
  }
  mark(dir, again ? "rerun-finished" : "finished");
  if (!r) {
    std::fprintf(stderr, "transfer failed: %s\n", r.error().c_str());
    return 2;
  }
  return 0;
}

// The first pass finds what lies in both folders, the second holds that against every expected
// photo. Without `final` the state may be that of a stopped transfer, so unfinished work is
// reported but not fatal.
int transfer_check(const fs::path& dir, bool final) {
  Layout l = layout(dir);
  const bool move = l.mode == TransferMode::Move;
  Findings f;
  // Where each photo lies whole, and what else lies at final names.
  std::map<std::string, std::vector<fs::path>> places;
  for (const fs::path& folder : {l.src, l.dest}) {
    for (const std::string& name : names_in(folder)) {
      fs::path p = folder / name;
      if (fs::is_directory(p)) continue;
      if (name.starts_with(".")) {
        // Temporaries are reported without being read, so a half-written one does not also count
        // as torn.
        if (ours(name)) f.problem("temporaries", p.string());
        else f.problem("strays", p.string());
        continue;
      }
      std::string photo = whole_photo(p);
      if (photo.empty()) f.problem("torn", p.string());
      else places[photo].push_back(p);
    }
    for (const char* data : {"tarvilo", "lenscradle"}) {
      for (const std::string& name : names_in(folder / data)) {
        if (name.starts_with(".")) {
          f.problem(ours(name) ? "temporaries" : "strays", (folder / data / name).string());
        } else if (name.ends_with(".json") && !fs::exists(folder / name.substr(0, name.size() - 5))) {
          f.problem("orphanRecords", (folder / data / name).string());
        }
      }
    }
  }
  for (int i = 0, n = count_of(dir); i < n; ++i) {
    const std::string name = photo_name(i);
    const auto record = record_of(i);
    // Indexing adds an empty list for a photo found nowhere, which the next test reports as lost.
    const auto& at = places[name];
    f.add("photos");
    if (at.empty()) {
      f.problem("lost", name);
      continue;
    }
    if (move && at.size() > 1) f.problem("inTwoPlaces", name);
    bool beside_somewhere = !record;
    for (const fs::path& p : at) {
      auto beside = record_beside(p.parent_path(), p.filename().string());
      if (record && beside == record) beside_somewhere = true;
      // A copy at the destination must never be there without its record.
      if (record && p.parent_path() == l.dest && beside != record) f.problem("detached", p.string());
      if (!record && beside) f.problem("wrongRecord", p.string());
    }
    // While a move is under way, the source photo may already be without its record, provided
    // another whole copy has it.
    if (!beside_somewhere) f.problem("detached", name);
    bool at_source = std::find(at.begin(), at.end(), l.src / name) != at.end();
    // For a photo without a record both sides are nullopt, so this also catches a record that
    // appeared at the source.
    if (!move && (!at_source || record_beside(l.src, name) != record)) f.problem("sourceChanged", name);
    if (final && move && at_source) f.problem("notMoved", name);
    if (final && std::none_of(at.begin(), at.end(), [&](const fs::path& p) { return p.parent_path() == l.dest; }))
      f.problem("notTransferred", name);
  }
  std::set<std::string> fatal = {"lost", "torn", "detached", "wrongRecord", "sourceChanged", "strays"};
  if (final) fatal.insert({"temporaries", "orphanRecords", "inTwoPlaces", "notMoved", "notTransferred"});
  return f.report(fatal);
}

}  // namespace crash
