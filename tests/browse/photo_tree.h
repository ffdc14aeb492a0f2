// The generated folder tree of the listing tests: RAW+JPEG pairs (.jpg and
// .jpeg), photos with and without EXIF dates, hidden, data and backup
// folders, links (to a file, to a folder, broken, and loops back to the
// root), and names that are not valid UTF-8.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "temp_dir.h"

namespace tarvilo::testing {

inline void make_photo_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  auto photo = [&](const std::string& rel, const Bytes& bytes, int64_t mtime) {
    write_bytes(root / rel, bytes);
    set_mtime((root / rel).string(), mtime);
  };
  auto raw = [](const char* date) { return camera_tiff(date ? std::optional<std::string>(date) : std::nullopt); };
  auto jpeg = [](const char* date) {
    return jpeg_bytes(date ? std::optional<Bytes>(camera_tiff(std::string(date))) : std::nullopt);
  };
  photo("IMG_0001.NEF", raw("2024:05:01 12:34:56"), 1000);
  photo("img_0001.jpg", jpeg("2000:01:01 00:00:00"), 1000);  // shown as the NEF
  photo("a.b.NEF", raw(nullptr), 3000);
  photo("A.B.jpeg", jpeg(nullptr), 3000);                    // stems lower to a.b
  photo("IMG_0002.CR3", camera_tiff(std::nullopt, "2020:01:01 00:00:00", true), 2000);
  photo("IMG_0002.HEIC", Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}, 500);  // stays beside the CR3
  photo("z.JPEG", jpeg("2021:06:15 08:00:00"), 4000);
  photo(".x.jpg", jpeg(nullptr), 1);
  photo("photo", jpeg(nullptr), 1);
  photo("photo.", jpeg(nullptr), 1);
  photo("notes.txt", Bytes{'h', 'i'}, 1);
  photo("bad\xff.jpg", jpeg(nullptr), 1);
  photo(".cache/c.jpg", jpeg(nullptr), 1);
  photo("tarvilo/d.jpg", jpeg(nullptr), 1);
  photo("lenscradle/e.jpg", jpeg(nullptr), 1);
  photo("tarvilo.backup_20240101_000000/f.jpg", jpeg(nullptr), 1);
  photo("lenscradle.backup_20240101_000000/g.jpg", jpeg(nullptr), 1);
  photo("Tarvilo/t.jpg", jpeg(nullptr), -100);  // before 1970: no modification time
  photo("tarvilo.backup/u.png", Bytes{0x89, 'P', 'N', 'G'}, 700);
  photo("sub/IMG_0001.JPG", jpeg("2019:01:01 00:00:00"), 1500);  // another folder: not paired
  photo("sub/deeper/d.png", Bytes{0x89, 'P', 'N', 'G'}, 100);
  photo("bad\xff" "dir/y.jpg", jpeg(nullptr), 1);
  fs::create_symlink("sub/IMG_0001.JPG", root / "link.jpg");
  fs::create_symlink("missing.jpg", root / "broken.jpg");
  fs::create_symlink("sub", root / "link_to_sub");
  fs::create_symlink(".", root / "loop");
  fs::create_symlink("..", root / "sub/up");
  fs::create_symlink("missing", root / "broken_dir");
  ::mkfifo((root / "pipe.jpg").c_str(), 0600);  // not a regular file: not listed, never opened
}

// Expected paths relative to the root.
inline std::vector<std::string> under(const std::string& root, std::vector<std::string> rels) {
  for (auto& r : rels) r = root + "/" + r;
  return rels;
}

}  // namespace tarvilo::testing
