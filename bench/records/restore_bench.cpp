// restore_bench [folders=300] [records=20] [parent=$TMPDIR]
//
// Restores a nested backup of a tree of `folders` photo folders with
// `records` records each, and reports the median of three restores. Then,
// three times, a save_sidecar that meets a running restore is dispatched the
// way the window's thread dispatches it, and the time until that thread is
// free again is reported (the median): the window is frozen for that long.
// Everything it writes lies under one fresh mkdtemp folder, removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "commands/command_table.h"
#include "records/backup.h"
#include "records/record_commands.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvilo;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void lay_out(const fs::path& root, int folders, int records) {
  fs::create_directories(root / "tarvilo");
  write_file(root / "p.png", "");
  write_file(root / "tarvilo" / "p.png.json", R"({"rating":1})");
  for (int f = 0; f < folders; ++f) {
    fs::path data = root / ("day" + std::to_string(f)) / "tarvilo";
    fs::create_directories(data);
    for (int r = 0; r < records; ++r) {
      write_file(data / ("DSC_" + std::to_string(r) + ".NEF.json"), R"({"rating":3,"label":"red"})");
    }
  }
}

// Leaves only the backup the runs restore, so each restore saves the same tree.
void drop_other_backups(const fs::path& root, const fs::path& keep) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != keep && is_backup_folder_name(e.path().filename().string())) fs::remove_all(e.path());
  }
}

struct Meeting {
  double held = 0;     // the dispatching thread inside save_sidecar
  double restore = 0;  // the whole restore it met
};

// The time the dispatching thread spends in save_sidecar when the save
// arrives while a restore holds the records.
Meeting save_during_restore(Dispatcher& d, const fs::path& root, const fs::path& backup) {
  Meeting out;
  std::thread restore([&] {
    out.restore = bench::seconds([&] {
      if (auto st = restore_backup(root, backup); !st) std::fprintf(stderr, "restore: %s\n", st.error().c_str());
    });
  });
  // Wait until the restore holds the records, as a save that meets it would.
  for (;;) {
    if (!records_restore_mutex().try_lock_shared()) break;
    records_restore_mutex().unlock_shared();
    std::this_thread::yield();
  }
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  Request request{"save_sidecar",
                  Json{{"imagePath", (root / "p.png").string()}, {"data", Json{{"rating", 4}}}},
                  "main",
                  Reply([&](Result<Json> r) {
                    if (!r) std::fprintf(stderr, "save: %s\n", r.error().c_str());
                    std::lock_guard g(m);
                    answered = true;
                    cv.notify_all();
                  })};
  out.held = bench::seconds([&] { dispatch_command(d, request); });
  restore.join();
  std::unique_lock g(m);
  cv.wait(g, [&] { return answered; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 300;
  int records = argc > 2 ? std::atoi(argv[2]) : 20;
  fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  std::string tmpl = (parent / "restore-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror(tmpl.c_str());
    return 1;
  }
  fs::path root = tmpl;
  lay_out(root, folders, records);
  auto made = make_backup(root, true);
  if (!made) {
    std::fprintf(stderr, "backup: %s\n", made.error().c_str());
    return 1;
  }
  fs::path backup = *made;
  double restore = bench::median3([&] { drop_other_backups(root, backup); },
                                  [&] {
                                    if (auto st = restore_backup(root, backup); !st)
                                      std::fprintf(stderr, "restore: %s\n", st.error().c_str());
                                  });
  Dispatcher d;
  register_records_commands(d.table);
  std::vector<double> held;
  for (int i = 0; i < 3; ++i) {
    drop_other_backups(root, backup);
    Meeting met = save_during_restore(d, root, backup);
    std::printf("  save met a restore of %.3f s and held the thread %.6f s\n", met.restore, met.held);
    held.push_back(met.held);
  }
  std::sort(held.begin(), held.end());
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("restore of %d folders x %d records: %.3f s (median of 3)\n", folders, records, restore);
  std::printf("window thread held by a save meeting the restore: %.6f s (median of 3)\n", held[1]);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(root);
  return 0;
}
