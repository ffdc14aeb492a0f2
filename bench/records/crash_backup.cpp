// Crash test of backups and restores: a folder tree DIR/work/folder whose
// data folders hold records (and a hash cache a backup leaves out). A
// restore brings back a nested backup made of another state of the tree:
// some records only there, some only in the current state.
#include "crash_common.h"
#include "crash_scenarios.h"
#include "core/json.h"
#include "records/backup.h"

namespace crash {

namespace {

const char* const kFolders[] = {"", "2024", "2024/day1", "2024/day2", "2025", "2025/a", "2025/a/b", "2026"};

std::vector<std::string> folders(int n) { return {std::begin(kFolders), std::begin(kFolders) + std::min(n, 8)}; }

std::string record_name(int i) { return "IMG_" + std::to_string(1000 + i) + ".jpg.json"; }

// The edit data of one state of the tree: relative folder -> name -> bytes.
using State = std::map<std::string, std::map<std::string, std::string>>;

// The "old" state holds records 2..k+1, the "restored" one 0..k-1, each
// with its own contents; every data folder also has a focus score cache.
State state_of(const std::string& which, int nfolders, int k) {
  State s;
  int from = which == "old" ? 2 : 0;
  for (const std::string& rel : folders(nfolders)) {
    for (int i = from; i < from + k; ++i)
      s[rel][record_name(i)] = "{\"rating\":" + std::to_string(i % 6) + ",\"note\":\"" + which + ":" + rel + "/" +
                               record_name(i) + "\"}";
    s[rel]["focus_scores.json"] = "{\"version\":3,\"note\":\"" + which + ":" + rel + "\"}";
  }
  return s;
}

void write_state(const fs::path& folder, const State& s) {
  for (const auto& [rel, files] : s) {
    fs::path data = (rel.empty() ? folder : folder / rel) / "tarvilo";
    fs::create_directories(data);
    for (const auto& name : names_in(data))
      if (name.ends_with(".json") && name != "hashes.json") fs::remove(data / name);
    for (const auto& [name, bytes] : files) write_all(data / name, bytes);
    write_all(data / "hashes.json", "{\"not\":\"edit data\"}");
  }
}

// The edit data found in the tree now (records and per-folder caches).
State read_state(const fs::path& folder, int nfolders) {
  State s;
  for (const std::string& rel : folders(nfolders)) {
    fs::path data = (rel.empty() ? folder : folder / rel) / "tarvilo";
    auto& files = s[rel];
    for (const auto& name : names_in(data))
      if (name.ends_with(".json") && name != "hashes.json" && !name.starts_with(".")) files[name] = read_all(data / name);
  }
  return s;
}

struct Config {
  int folders = 0, records = 0;
  fs::path backup;  // the backup a restore brings back
};

Config config(const fs::path& dir) {
  std::ifstream in(dir / "layout");
  Config c;
  std::string backup;
  in >> c.folders >> c.records;
  std::getline(in >> std::ws, backup);
  c.backup = dir / "work" / "folder" / backup;
  return c;
}

// Whether a backup listed without an error holds `want` exactly.
bool backup_holds(const fs::path& backup, const State& want) {
  auto manifest = tarvilo::read_backup_manifest(backup);
  if (!manifest || !*manifest) return false;
  State got;
  for (const std::string& rel : **manifest) {
    fs::path data = backup / "data" / rel / "tarvilo";
    for (const auto& name : names_in(data)) got[rel][name] = read_all(data / name);
  }
  State expected;
  for (const auto& [rel, files] : want)
    if (!files.empty()) expected[rel] = files;
  return got == expected;
}

}  // namespace

int backup_init(const fs::path& dir, bool restore, int nfolders, int k) {
  fs::remove_all(dir / "pristine");
  fs::path folder = dir / "pristine" / "folder";
  std::string backup_name = "-";
  if (restore) {
    write_state(folder, state_of("restored", nfolders, k));
    auto made = tarvilo::make_backup(folder, true);
    if (!made) {
      std::fprintf(stderr, "backup failed: %s\n", made.error().c_str());
      return 2;
    }
    backup_name = fs::path(*made).filename().string();
  }
  write_state(folder, state_of("old", nfolders, k));
  std::ofstream(dir / "layout") << nfolders << " " << k << "\n" << backup_name << "\n";
  return 0;
}

int backup_prepare(const fs::path& dir) {
  reset_tree(dir / "pristine", dir / "work");
  return 0;
}

int backup_run(const fs::path& dir, bool restore, bool again) {
  Config c = config(dir);
  fs::path folder = dir / "work" / "folder";
  mark(dir, again ? "rerun-started" : "started");
  tarvilo::Status r;
  {
    Armed armed;
    if (restore) r = tarvilo::restore_backup(folder, c.backup);
    else if (auto made = tarvilo::make_backup(folder, true); !made) r = tarvilo::fail(made.error());
  }
  mark(dir, again ? "rerun-finished" : "finished");
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", restore ? "restore" : "backup", r.error().c_str());
    return 2;
  }
  return 0;
}

int backup_check(const fs::path& dir, bool restore, bool final) {
  Config c = config(dir);
  fs::path folder = dir / "work" / "folder";
  const State old_state = state_of("old", c.folders, c.records);
  const State restored = state_of("restored", c.folders, c.records);
  const State now = read_state(folder, c.folders);
  Findings f;
  bool changed = false;  // some record no longer as it was before the restore
  for (const std::string& rel : folders(c.folders)) {
    std::set<std::string> names;
    for (const auto* s : {&old_state, &restored, &now})
      if (auto it = s->find(rel); it != s->end())
        for (const auto& [name, bytes] : it->second) names.insert(name);
    for (const std::string& name : names) {
      auto get = [&](const State& s) -> std::optional<std::string> {
        auto it = s.find(rel);
        if (it == s.end()) return std::nullopt;
        auto jt = it->second.find(name);
        return jt == it->second.end() ? std::nullopt : std::optional<std::string>(jt->second);
      };
      auto was = get(old_state), want = get(restored), is = get(now);
      f.add("records");
      if (!restore) {
        if (is != was) f.problem("editDataChanged", rel + "/" + name);
        continue;
      }
      if (is != was) changed = true;
      if (is && is != was && is != want) f.problem("torn", rel + "/" + name);
      if (!is && was && want) f.problem("neither", rel + "/" + name);
      if (final && is != want) f.problem("notRestored", rel + "/" + name);
    }
  }
  // Backups: every one listed as readable must be whole. Before a restore
  // has changed anything the tree is the old state; once it has, a whole
  // backup of the old state must be there.
  bool old_kept = false;
  auto listed = tarvilo::list_backups(folder);
  if (!listed) {
    f.problem("unlisted", listed.error());
  } else {
    for (const auto& b : *listed) {
      fs::path path = b["path"].get<std::string>();
      if (restore && path == c.backup) continue;
      f.add("backups");
      if (!b["error"].is_null()) {
        f.problem("unreadableBackups", path.string() + ": " + b["error"].get<std::string>());
        continue;
      }
      bool whole_old = backup_holds(path, old_state);
      old_kept = old_kept || whole_old;
      // A backup is of the old state, or (made by a restore run again) of
      // whatever the last run left; made by a backup run it is whole.
      if (!restore && !whole_old) f.problem("incompleteBackups", path.string());
    }
  }
  if (restore && changed && !old_kept) f.problem("oldStateLost", "changed without a whole backup of the old state");
  // What runs leave in the folder besides backups: hidden staging folders.
  for (const std::string& name : names_in(folder)) {
    if (!name.starts_with(".")) continue;
    f.add("leftovers");
    std::error_code ec;
    long files = 0;
    for (auto it = fs::recursive_directory_iterator(folder / name, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      files += it->is_regular_file();
    f.add("leftoverFiles", files);
  }
  std::set<std::string> fatal = {"editDataChanged", "torn", "neither", "oldStateLost", "incompleteBackups", "unlisted"};
  if (final) fatal.insert({"notRestored", "leftovers", "unreadableBackups"});
  return f.report(fatal);
}

}  // namespace crash
