// export_xmp and export_nksc over 1,000 photos, with exiftool doing the same
// XMP work in the same run (one exiftool process for the whole batch, its
// best case). Prints wall times; the goal for export_xmp is at least 10x
// faster than exiftool.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>

#include "fixtures/fixtures.h"
#include "nikon/nksc_export.h"
#include "nikon/xmp_export.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tarvilo;

namespace {

// Seconds on the steady clock, which does not jump when the system time is set. The epoch is
// arbitrary, so only the difference of two calls means anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void put(const fs::path& p, const fixtures::Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes n files with identical contents and answers their paths in index order, which lets main
// pair path i with sample_record(i). Numbers are padded to four digits, so i = 7 with "NEF" gives
// DSC_0007.NEF; from 10000 on the names just grow longer.
std::vector<fs::path> make_photos(const fs::path& dir, size_t n, const fixtures::Bytes& bytes, const char* ext) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  for (size_t i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "DSC_%04zu.%s", i, ext);
    put(dir / name, bytes);
    out.push_back(dir / name);
  }
  return out;
}

// The rating cycles through 0 to 5 (i = 7 gives 1), so neighbouring photos get different records
// while the other fields stay constant.
Sidecar sample_record(size_t i) {
  Sidecar s;
  s.rating = static_cast<uint8_t>(i % 6);
  s.label = "red";
  s.develop.exposure = 0.3f;
  s.develop.contrast = 12;
  return s;
}

// The measured time includes starting the shell and exiftool. Only the folder is quoted: args
// reaches the shell as it stands, so it can carry several options. All output is discarded, which
// leaves the status as the only sign of a failure.
double run_exiftool(const std::string& args, const fs::path& dir) {
  std::string cmd = "exiftool -q -q " + args + " '" + dir.string() + "' > /dev/null 2>&1";
  double t0 = now();
  int rc = std::system(cmd.c_str());
  double t = now() - t0;
  if (rc != 0) std::printf("  (exiftool exited with %d)\n", rc);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  testing::ScratchDir root("tarvilo-bench-");
  fixtures::ExifSpec exif;
  exif.make = "NIKON CORPORATION";
  auto nef = fixtures::make_nef(exif, {fixtures::make_jpeg({})});
  fixtures::JpegSpec jspec;
  jspec.width = 640;
  jspec.height = 480;
  jspec.exif = exif;
  auto jpeg = fixtures::make_jpeg(jspec);

  std::printf("interchange benchmark, %zu photos per run\n", n);

  // .xmp sidecars for RAW files.
  auto ours = make_photos(root / "raw-ours", n, nef, "NEF");
  // The tool gets its own copy of the photos, so neither side meets files the other has written.
  make_photos(root / "raw-exiftool", n, nef, "NEF");
  std::vector<XmpExportItem> items;
  for (size_t i = 0; i < n; ++i) items.push_back({ours[i], sample_record(i)});
  // The clock starts after the photos and records are built, so only the export is timed.
  double t0 = now();
  auto r = export_xmp_task(items, root / "raw-ours");
  double ours_raw = now() - t0;
  if (!r) std::printf("  export_xmp failed: %s\n", r.error().c_str());
  double tool_raw = run_exiftool("-o %d%f.xmp -XMP-xmp:Rating=3 -XMP-xmp:Label=Red", root / "raw-exiftool");
  // The ratio is exiftool's time over ours: 0.5 s against 6 s prints 12.0x, and above 1 means ours
  // is faster.
  std::printf("export_xmp, .xmp sidecars:   ours %8.3f s (%6.3f ms/photo)   exiftool %8.3f s   ratio %.1fx\n",
              ours_raw, ours_raw * 1000 / n, tool_raw, tool_raw / ours_raw);

  // XMP embedded into JPEGs (exiftool rewrites the files in place too).
  auto jours = make_photos(root / "jpg-ours", n, jpeg, "JPG");
  make_photos(root / "jpg-exiftool", n, jpeg, "JPG");
  // The vector still holds the RAW items; without this they would be exported and timed again with
  // the JPEGs.
  items.clear();
  for (size_t i = 0; i < n; ++i) items.push_back({jours[i], sample_record(i)});
  t0 = now();
  r = export_xmp_task(items, root / "jpg-ours");
  double ours_jpg = now() - t0;
  if (!r) std::printf("  export_xmp failed: %s\n", r.error().c_str());
  double tool_jpg =
      run_exiftool("-overwrite_original -XMP-xmp:Rating=3 -XMP-xmp:Label=Red", root / "jpg-exiftool");
  std::printf("export_xmp, into JPEGs:      ours %8.3f s (%6.3f ms/photo)   exiftool %8.3f s   ratio %.1fx\n",
              ours_jpg, ours_jpg * 1000 / n, tool_jpg, tool_jpg / ours_jpg);

  // NX Studio edit files: new, unchanged, changed (with backups).
  auto nefs = make_photos(root / "nksc", n, nef, "NEF");
  std::vector<NkscExportItem> nitems;
  for (size_t i = 0; i < n; ++i) {
    Sidecar s = sample_record(i);
    s.develop.nikon = NikonDevelop{0.7f, 512, 2, 2, 3};
    s.transform.rotation = 1.5f;
    nitems.push_back({nefs[i], s});
  }
  NkscQueries q = nikon_helper_queries();
  const char* phases[] = {"new files", "unchanged", "changed, backed up"};
  // The order of the phases matters, since each one exports the same items over what the one
  // before left in the folder.
  for (int phase = 0; phase < 3; ++phase) {
    // Adding 1 modulo 6 changes every rating, 5 wrapping to 0, so no record equals the one
    // exported before. This happens before the clock starts.
    if (phase == 2)
      for (auto& it : nitems) it.data->rating = static_cast<uint8_t>((it.data->rating + 1) % 6);
    t0 = now();
    auto res = export_nksc_task(nitems, q);
    double t = now() - t0;
    // A call can succeed as a whole while single photos fail, so the count is checked too. The
    // timing is printed either way.
    if (!res || res->succeeded != n)
      std::printf("  export_nksc: %s\n", res ? (std::to_string(res->failures.size()) + " failures").c_str()
                                             : res.error().c_str());
    std::printf("export_nksc, %-20s ours %8.3f s (%6.3f ms/photo, record saved each time)\n", phases[phase], t,
                t * 1000 / n);
  }
  return 0;
}
