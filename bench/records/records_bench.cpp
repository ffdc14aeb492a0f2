// Record loading as the front-end does it when a folder opens (1,000 photos,
// 64 paths per load_sidecars call), and a save that rewrites the rating of a
// 10 MB JPEG. Floors in the same run: reading the record files without
// parsing, and copying the JPEG durably; exiftool doing the same rating edit
// is what a user would otherwise run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/atomic_file.h"
#include "jpeg_fixture.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"
#include "xmp/rdf_properties.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvilo;

constexpr int kPhotos = 1000;
constexpr int kBatch = 64;

// Calls the handler directly, without a dispatcher. Args receives the addresses of `args` and
// `window`, so both must outlive the call: the window name is static and the caller keeps `args`.
Result<Json> run(Result<Json> (*handler)(CommandContext&), std::string_view name, const Json& args) {
  static ManagedStates states;
  static std::string window = "main";
  CommandContext ctx{name, Args(name, &args, &window, nullptr), window, &states, nullptr};
  return handler(ctx);
}

// A folder of 1,000 photos, each with a record that has development,
// geometry and a crop, as a culled folder holds.
struct RecordFolder {
  // Only the record files are written; the .NEF photos they belong to are never created. `batches`
  // holds ready-made arguments, so building the JSON is not part of the timed loop.
  fs::path dir;
  std::vector<Json> batches;
  std::vector<fs::path> files;
  RecordFolder() {
    dir = testing::fresh_dir("bench-load");
    fs::create_directories(dir / "tarvilo");
    Json batch = Json::array();
    for (int i = 0; i < kPhotos; ++i) {
      fs::path photo = dir / ("DSC_" + std::to_string(1000 + i) + ".NEF");
      Sidecar s;
      // Ratings run from 0 to 5, and label, selection and exposure change at other intervals, so
      // the records are not all the same text.
      s.rating = static_cast<uint8_t>(i % 6);
      if (i % 4 == 0) s.label = "green";
      s.selection_status = i % 7 == 0 ? "picked" : "none";
      s.develop.exposure = 0.33f * static_cast<float>(i % 5);
      s.develop.contrast = 12.5f;
      s.develop.shadows = -7.25f;
      s.transform.rotation = 1.75f;
      s.transform.crop = CropRect{0.05f, 0.1f, 0.8f, 0.75f};
      testing::write_bytes(sidecar_path(photo), sidecar_to_pretty_json(s));
      files.push_back(sidecar_path(photo));
      batch.push_back(photo.string());
      // The second condition flushes the remainder: 1,000 photos make 15 batches of 64 and a last
      // one of 40.
      if (batch.size() == kBatch || i == kPhotos - 1) {
        batches.push_back(Json{{"paths", batch}});
        batch = Json::array();
      }
    }
  }
};

// Built on first use and then shared, so the load and its floor read the same files. Callers fetch
// it before their timed loop, which keeps the setup out of the measurement.
RecordFolder& folder() {
  static RecordFolder f;
  return f;
}

void BM_LoadSidecars_1000Photos_64PerCall(benchmark::State& state) {
  RecordFolder& f = folder();
  for (auto _ : state) {
    size_t records = 0;
    for (const Json& args : f.batches) {
      auto r = run(load_sidecars_command, "load_sidecars", args);
      if (!r) state.SkipWithError(r.error().c_str());
      records += r->size();
    }
    benchmark::DoNotOptimize(records);
  }
  // The rate multiplies by the iterations and divides by the elapsed time: an iteration of 10 ms
  // would show as 100,000 photos/s.
  state.counters["photos/s"] = benchmark::Counter(kPhotos, benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time, not the CPU time of the calling thread, so waiting for the disk counts as it does for
// a user.
BENCHMARK(BM_LoadSidecars_1000Photos_64PerCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_ReadRecordFiles_1000(benchmark::State& state) {
  RecordFolder& f = folder();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& p : f.files) bytes += read_file(p)->size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Floor_ReadRecordFiles_1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call with 100,000 paths (a large folder opened at once): a tenth of
// them have records. The answer is built in one pass; the floor is the
// same number of stat calls that find whether a record exists.
struct ManyPaths {
  Json args;
  std::vector<fs::path> records;
  ManyPaths() {
    fs::path dir = testing::fresh_dir("bench-many");
    fs::create_directories(dir / "tarvilo");
    Json paths = Json::array();
    for (int i = 0; i < 100000; ++i) {
      fs::path photo = dir / ("IMG_" + std::to_string(100000 + i) + ".JPG");
      paths.push_back(photo.string());
      // Holds the path for every photo, with or without a record, so the floor also pays for the
      // 90,000 lookups that find nothing.
      records.push_back(sidecar_path(photo));
      if (i % 10 == 0) testing::write_bytes(sidecar_path(photo), "{\"rating\":3}");
    }
    args = Json{{"paths", paths}};
  }
};

void BM_LoadSidecars_100000PathsOneCall(benchmark::State& state) {
  static ManyPaths m;
  for (auto _ : state) {
    auto r = run(load_sidecars_command, "load_sidecars", m.args);
    // The answer must have an entry for each path asked for, not just for the 10,000 that have a
    // record.
    if (!r || r->size() != 100000) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
  }
}
// The iteration count is fixed because a single pass already covers 100,000 paths.
BENCHMARK(BM_LoadSidecars_100000PathsOneCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Floor_StatRecordPaths_100000(benchmark::State& state) {
  static ManyPaths m;
  for (auto _ : state) {
    size_t found = 0;
    struct stat st {};
    for (const auto& p : m.records) found += ::stat(p.c_str(), &st) == 0;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Floor_StatRecordPaths_100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The XMP property setter on a megabyte of XMP (many descriptions, each with
// namespaces of its own), against exiftool setting the same rating in the
// same text stored as an .xmp file.
std::string megabyte_packet() {
  // The first description already holds a rating of 1, so setting 4 replaces a value; the
  // descriptions added below are filler to search through.
  std::string s = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
                  "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                  "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"1\"/>\n";
  // The size is tested before each addition, so the packet ends slightly above 1 MiB. Each k gives
  // a prefix of its own: the eighth line declares d7 as urn:d:7 and sets d7:v to 7.
  for (int k = 0; s.size() < (size_t{1} << 20); ++k)
    s += "<rdf:Description rdf:about=\"\" xmlns:d" + std::to_string(k) + "=\"urn:d:" + std::to_string(k) + "\" d" +
         std::to_string(k) + ":v=\"" + std::to_string(k) + "\"/>\n";
  s += "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return s;
}

void BM_SetRating_1MBXmp(benchmark::State& state) {
  static const std::string text = megabyte_packet();
  const std::vector<PropertySetting> settings = {{std::string(kXmpNs), "Rating", "xmp", std::string("4")}};
  for (auto _ : state) {
    // `text` is const and the result goes elsewhere, so every iteration edits the same packet with
    // rating 1.
    auto r = edit_description_properties(text, settings);
    if (!r) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SetRating_1MBXmp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Exiftool_SetRating_1MBXmp(benchmark::State& state) {
  // Tested before any fixture is made, so a machine without exiftool skips this benchmark and
  // still runs the others.
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) {
    state.SkipWithError("exiftool is not installed");
    return;
  }
  fs::path file = testing::fresh_dir("bench-xmp") / "big.xmp";
  testing::write_bytes(file, megabyte_packet());
  int rating = 0;
  for (auto _ : state) {
    // Gives 1, 2, 3, 4, 5 and then 1 again, so two successive runs never write the same rating.
    rating = rating % 5 + 1;
    // Each iteration starts a new process, and its start-up is part of the time.
    // -overwrite_original keeps exiftool from leaving a backup beside the file. The shell sees the
    // path in single quotes, so it must not contain one.
    std::string cmd = "exiftool -q -overwrite_original -XMP-xmp:Rating=" + std::to_string(rating) + " '" +
                      file.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
  }
}
BENCHMARK(BM_Exiftool_SetRating_1MBXmp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct BigJpeg {
  fs::path dir, photo;
  size_t size = 0;
  BigJpeg() {
    dir = testing::fresh_dir("bench-save");
    photo = dir / "BIG_0001.jpg";
    // Noise compresses badly, which is what makes a picture of 2700 by 2700 pixels this large.
    std::string jpeg = testing::encode_noise_jpeg(2700, 2700, 97);
    // Exif and XMP each go into an APP1 segment right after the start marker, so a save finds
    // metadata already there.
    std::string meta = testing::app_segment(0xE1, testing::exif_payload()) +
                       testing::app_segment(0xE1, testing::xmp_payload(testing::sample_packet(1, {"a", "b"})));
    std::string bytes = testing::insert_after_soi(jpeg, meta);
    size = bytes.size();
    testing::write_bytes(photo, bytes);
  }
};

// Shared by the save, the durable copy and the exiftool run. The save is given this very photo, so
// the other two work on copies of their own and leave it alone.
BigJpeg& big() {
  static BigJpeg b;
  return b;
}

void BM_SaveSidecar_10MBJpeg(benchmark::State& state) {
  BigJpeg& b = big();
  int rating = 0;
  for (auto _ : state) {
    rating = rating % 5 + 1;  // a new rating every time, so the mirror runs
    Json args{{"imagePath", b.photo.string()}, {"data", {{"rating", rating}, {"label", "red"}}}};
    auto r = run(save_sidecar_command, "save_sidecar", args);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // The size when the fixture was built, in millions of bytes; it is not measured again after the
  // saves.
  state.counters["MB"] = static_cast<double>(b.size) / 1e6;
}
BENCHMARK(BM_SaveSidecar_10MBJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_DurableCopy_10MB(benchmark::State& state) {
  BigJpeg& b = big();
  fs::path copy = b.dir / "copy.jpg";
  for (auto _ : state) {
    auto bytes = read_file(b.photo);
    auto st = write_file_atomic(copy, *bytes);
    if (!st) state.SkipWithError(st.error().c_str());
  }
}
BENCHMARK(BM_Floor_DurableCopy_10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Exiftool_SetRating_10MB(benchmark::State& state) {
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) {
    state.SkipWithError("exiftool is not installed");
    return;
  }
  BigJpeg& b = big();
  fs::path copy = b.dir / "exiftool.jpg";
  fs::copy_file(b.photo, copy, fs::copy_options::overwrite_existing);
  int rating = 0;
  for (auto _ : state) {
    rating = rating % 5 + 1;
    // -P keeps the file's modification time. Rating and label are both set, as in the save above.
    std::string cmd = "exiftool -q -overwrite_original -P -XMP:Rating=" + std::to_string(rating) +
                      " -XMP:Label=Red '" + copy.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("exiftool failed");
  }
}
// Ten iterations take the ratings through 1 to 5 exactly twice.
BENCHMARK(BM_Exiftool_SetRating_10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Must wait until all benchmarks have run, since they share fixtures. The error_code overload
  // keeps a failed removal from throwing after the results are printed.
  fs::remove_all(tarvilo::testing::test_base(), ec);
  return 0;
}
