// Crash test of the NX Studio export: NEF files in DIR/work/photos with their
// records, half of them with an edit file NX Studio wrote before (which the
// export backs up before it replaces it).
#include "crash_common.h"
#include "crash_scenarios.h"
#include "nikon/nksc_export.h"
#include "records/sidecar.h"
#include "records/sidecar_store.h"

namespace crash {

namespace {

std::string nef_name(int i) { return "DSC_" + std::to_string(1000 + i) + ".NEF"; }

int count_of(const fs::path& tree) {
  int n = 0;
  while (fs::exists(tree / "photos" / nef_name(n))) ++n;
  return n;
}

tarvilo::Sidecar record_of(int i, bool before) {
  tarvilo::Sidecar s;
  s.rating = static_cast<uint8_t>(before ? (i + 3) % 6 : i % 6);
  const char* labels[] = {"red", "yellow", "green", "blue", "purple"};
  if (!before && i % 6 != 5) s.label = labels[i % 5];
  // A quarter turn rewrites the edit history as well.
  if (!before && i % 3 == 0) s.transform.orientation_rotation = 90;
  return s;
}

tarvilo::Result<tarvilo::NkscExportResult> export_all(const fs::path& tree) {
  std::vector<tarvilo::NkscExportItem> items;
  for (int i = 0, n = count_of(tree); i < n; ++i) items.push_back({tree / "photos" / nef_name(i), std::nullopt});
  return tarvilo::export_nksc_task(items, tarvilo::nikon_helper_queries());
}

fs::path nksc_of(const fs::path& tree, int i) { return tree / "photos" / "NKSC_PARAM" / (nef_name(i) + ".nksc"); }

std::optional<std::string> content(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_all(p);
}

bool ours(const std::string& name) { return name.ends_with(".tarvilo-tmp"); }

}  // namespace

// The pristine tree, and the edit files as they are before the export and
// as one export run to its end leaves them.
int nksc_init(const fs::path& dir, int n) {
  fs::remove_all(dir / "pristine");
  fs::remove_all(dir / "expected");
  const fs::path tree = dir / "pristine";
  for (int i = 0; i < n; ++i) {
    write_all(tree / "photos" / nef_name(i), "nef " + std::to_string(i));
    if (auto w = tarvilo::write_sidecar(tree / "photos" / nef_name(i), record_of(i, true)); !w) return 2;
  }
  if (auto r = export_all(tree); !r || !r->failures.empty()) return 2;
  // NX Studio's files for the even photos only; the odd ones start without.
  for (int i = 0; i < n; ++i) {
    if (i % 2) fs::remove(nksc_of(tree, i));
    if (auto w = tarvilo::write_sidecar(tree / "photos" / nef_name(i), record_of(i, false)); !w) return 2;
  }
  fs::remove_all(tree / "photos" / "tarvilo" / "nksc-backups");
  reset_tree(tree, dir / "expected" / "after");
  if (auto r = export_all(dir / "expected" / "after"); !r || !r->failures.empty()) return 2;
  return 0;
}

int nksc_prepare(const fs::path& dir) {
  reset_tree(dir / "pristine", dir / "work");
  return 0;
}

int nksc_run(const fs::path& dir, bool again) {
  mark(dir, again ? "rerun-started" : "started");
  tarvilo::Result<tarvilo::NkscExportResult> r;
  {
    Armed armed;
    r = export_all(dir / "work");
  }
  mark(dir, again ? "rerun-finished" : "finished");
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
    return 2;
  }
  for (const auto& f : r->failures) std::fprintf(stderr, "%s: %s\n", f.image.c_str(), f.message.c_str());
  return r->failures.empty() ? 0 : 3;
}

int nksc_check(const fs::path& dir, bool final) {
  const fs::path work = dir / "work", before = dir / "pristine", after = dir / "expected" / "after";
  Findings f;
  std::set<std::string> befores;
  for (int i = 0, n = count_of(before); i < n; ++i) {
    auto was = content(nksc_of(before, i)), want = content(nksc_of(after, i)), is = content(nksc_of(work, i));
    f.add("files");
    if (was) befores.insert(*was);
    if (is != was && is != want) f.problem("torn", nksc_of(work, i).string());
    if (final && is != want) f.problem("notExported", nksc_of(work, i).string());
  }
  const fs::path backups = work / "photos" / "tarvilo" / "nksc-backups";
  for (const std::string& name : names_in(backups)) {
    if (ours(name)) {
      f.problem("temporaries", (backups / name).string());
    } else if (!befores.contains(read_all(backups / name))) {
      f.problem("tornBackups", (backups / name).string());
    } else {
      f.add("backups");
    }
  }
  for (const std::string& name : names_in(work / "photos" / "NKSC_PARAM"))
    if (ours(name)) f.problem("temporaries", name);
  std::set<std::string> fatal = {"torn", "tornBackups"};
  if (final) fatal.insert({"notExported", "temporaries"});
  return f.report(fatal);
}

}  // namespace crash
