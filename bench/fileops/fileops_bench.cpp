// fileops_bench [photos=1000] [megabytes=12] [other-volume=/dev/shm] [records=10000]
//
// Moves and copies a folder of photos (each with a record) within the disk
// and to another volume through transfer_images, and the same files with mv
// and cp --reflink=auto; then backs up a tree of records with create_backup's
// routine against cp -r of the data folders. Every folder it writes is one it
// created itself under a fresh mkdtemp name, and only those are removed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browse/folder_ops.h"
#include "records/backup.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvilo;
using Clock = std::chrono::steady_clock;

fs::path make_temp(const fs::path& parent, const char* name) {
  std::string tmpl = (parent / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror(tmpl.c_str());
    std::exit(1);
  }
  return tmpl;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// count photos of size bytes, each with a small record, in dir.
std::vector<std::string> make_photos(const fs::path& dir, int count, size_t size) {
  fs::create_directories(dir / "tarvilo");
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "DSC_%04d.NEF", i);
    bytes[0] = static_cast<char>(i);
    write_file(dir / name, bytes);
    write_file(dir / "tarvilo" / (std::string(name) + ".json"), R"({"rating":3,"label":"red"})");
    paths.push_back((dir / name).string());
  }
  return paths;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double run_shell(const std::string& command) {
  auto t = Clock::now();
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "peer failed (%d): %s\n", rc, command.c_str());
  return seconds_since(t);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Row {
  const char* what;
  double ours;
  double peer;
};

// One transfer case: ours on one copy of the corpus, the peer on another.
Row transfer_case(const char* what, const fs::path& work, const fs::path& target_volume, int count, size_t size,
                  browse::TransferMode mode) {
  fs::path src_a = make_temp(work, "src-ours"), src_b = make_temp(work, "src-peer");
  auto photos = make_photos(src_a, count, size);
  make_photos(src_b, count, size);
  fs::path dest_a = make_temp(target_volume, "dest-ours"), dest_b = make_temp(target_volume, "dest-peer");
  ::sync();
  auto t = Clock::now();
  auto r = browse::transfer_images(photos, dest_a.string(), mode);
  double ours = seconds_since(t);
  if (!r) std::fprintf(stderr, "transfer failed: %s\n", r.error().c_str());
  std::string tool = mode == browse::TransferMode::Move ? "mv" : "cp --reflink=auto --preserve=mode,timestamps";
  double peer = run_shell("mkdir -p " + quoted(dest_b / "tarvilo") + " && " + tool + " " + quoted(src_b) +
                          "/*.NEF " + quoted(dest_b) + " && " + tool + " " + quoted(src_b / "tarvilo") + "/*.json " +
                          quoted(dest_b / "tarvilo"));
  for (const fs::path& p : {src_a, src_b, dest_a, dest_b}) fs::remove_all(p);
  return {what, ours, peer};
}

Row backup_case(const fs::path& work, int records) {
  fs::path tree = make_temp(work, "tree");
  int per_folder = 100;
  for (int f = 0; f * per_folder < records; ++f) {
    fs::path data = tree / ("day" + std::to_string(f)) / "tarvilo";
    fs::create_directories(data);
    for (int i = 0; i < per_folder && f * per_folder + i < records; ++i) {
      write_file(data / ("DSC_" + std::to_string(i) + ".NEF.json"), R"({"rating":3,"label":"red","develop":{"exposure":0.5}})");
    }
  }
  fs::path peer_dest = make_temp(work, "cp-dest");
  ::sync();
  auto t = Clock::now();
  auto made = make_backup(tree, true);
  double ours = seconds_since(t);
  if (!made) std::fprintf(stderr, "backup failed: %s\n", made.error().c_str());
  // cp -r of each data folder into a mirror of the tree, as a user would.
  double peer = run_shell("cd " + quoted(tree) + " && for d in day*; do mkdir -p " + quoted(peer_dest) +
                          "/$d && cp -r $d/tarvilo " + quoted(peer_dest) + "/$d/; done");
  fs::remove_all(tree);
  fs::remove_all(peer_dest);
  return {"create_backup of the records tree", ours, peer};
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  size_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12) << 20;
  fs::path other = argc > 3 ? argv[3] : "/dev/shm";
  int records = argc > 4 ? std::atoi(argv[4]) : 10000;
  fs::path work = make_temp(fs::temp_directory_path(), "tarvilo-fileops-bench");
  fs::path other_work = make_temp(other, "tarvilo-fileops-bench");
  std::vector<Row> rows;
  rows.push_back(transfer_case("move within the disk", work, work, count, size, browse::TransferMode::Move));
  rows.push_back(transfer_case("copy within the disk", work, work, count, size, browse::TransferMode::Copy));
  rows.push_back(transfer_case("move to the other volume", work, other_work, count, size, browse::TransferMode::Move));
  rows.push_back(transfer_case("copy to the other volume", work, other_work, count, size, browse::TransferMode::Copy));
  rows.push_back(backup_case(work, records));
  fs::remove_all(work);
  fs::remove_all(other_work);
  std::printf("%d photos of %zu MB, %d records\n", count, size >> 20, records);
  std::printf("%-36s %10s %10s %8s\n", "case", "ours s", "peer s", "ratio");
  for (const Row& r : rows) std::printf("%-36s %10.3f %10.3f %8.2f\n", r.what, r.ours, r.peer, r.ours / r.peer);
  return 0;
}
