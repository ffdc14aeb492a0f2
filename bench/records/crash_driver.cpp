// The program side of the crash test (crash_test.sh). Saving records:
// saves through save_sidecar, with the JPEG mirror, until it is killed, and
// checks what a kill left behind.
//
//   records_crash_driver records init   DIR N     N photos with Exif and an XMP packet of their own
//   records_crash_driver records run    DIR SEED  save random marks until killed
//   records_crash_driver records check  DIR       after a kill: one JSON line of findings
//   records_crash_driver records sweep  DIR       the sweep of a browsed folder
//   records_crash_driver records repair DIR       one more save of every photo's record, then check
//
// The file operations (copy, move, backup, restore, nksc) are the scenarios
// of crash_scenarios.h.
//
// A check fails (exit 1) when a record is lost or unreadable, or a photo
// differs from its original in anything but its XMP rating and label.
// Temporaries left and photos whose XMP disagrees with their record are
// counted; after `repair` both must be zero.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/command.h"
#include "crash_scenarios.h"
#include "core/atomic_file.h"
#include "jpeg_fixture.h"
#include "records/jpeg_mirror.h"
#include "records/jpeg_segments.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"
#include "xmp/rdf_properties.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvilo;

// The null entry at index 0 stands for no label. run picks an entry with rng() % 6, so that number
// and the length of this array must change together.
const char* const kLabels[] = {nullptr, "red", "yellow", "green", "blue", "purple"};

fs::path photos_of(const fs::path& dir) { return dir / "photos"; }
fs::path originals_of(const fs::path& dir) { return dir / "originals"; }

// Directory iteration has no defined order, so the list is sorted: a given seed in run then picks
// the same photos each time, and check reports in a stable order.
std::vector<fs::path> photos(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(photos_of(dir)))
    if (e.path().extension() == ".jpg") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through the command handler with hand-built arguments, so a save takes the path of a
// save_sidecar call. The managed states are static and so shared by all saves of the process,
// while args need only live until the command returns.
Result<Json> save(const fs::path& photo, const Json& data) {
  static ManagedStates states;
  static std::string window = "main";
  Json args{{"imagePath", photo.string()}, {"data", data}};
  CommandContext ctx{"save_sidecar", Args("save_sidecar", &args, &window, nullptr), window, &states, nullptr};
  return save_sidecar_command(ctx);
}

// Wipes DIR whole, which also drops saves.log and seen.txt, so counts and known records start
// afresh. Photo i is named from 1000 + i and carries the keyword kw<i>; check works the keyword
// out again from the name, so the two must stay in step.
int init(const fs::path& dir, int n) {
  fs::remove_all(dir);
  fs::create_directories(photos_of(dir));
  fs::create_directories(originals_of(dir));
  for (int i = 0; i < n; ++i) {
    std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
    std::string packet = testing::sample_packet(1, {"kw" + std::to_string(i), "crash test"}, 512);
    std::string jpeg = testing::insert_after_soi(testing::encode_noise_jpeg(640, 480, 92),
                                                 testing::app_segment(0xE1, testing::exif_payload()) +
                                                     testing::app_segment(0xE1, testing::xmp_payload(packet)));
    testing::write_bytes(photos_of(dir) / name, jpeg);
    // The same bytes go to both folders. Saves touch only the copy under photos, which leaves this
    // one as the baseline check compares with.
    testing::write_bytes(originals_of(dir) / name, jpeg);
  }
  return 0;
}

// Ends only by a kill or by a failed save. Needs at least one photo, because the pick is taken
// modulo the list size.
[[noreturn]] void run(const fs::path& dir, unsigned seed) {
  std::mt19937 rng(seed);
  auto list = photos(dir);
  // Holds one byte per finished save, so check reads the number of saves from the file size.
  // Append mode lets the count grow over several runs; a kill between a save and its byte leaves
  // that save uncounted.
  int log = ::open((dir / "saves.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (;;) {
    const fs::path& photo = list[rng() % list.size()];
    Json data{{"rating", static_cast<int>(rng() % 6)}, {"selectionStatus", rng() % 2 ? "picked" : "none"}};
    // For the null entry the label key is left out of the data altogether.
    if (const char* label = kLabels[rng() % 6]) data["label"] = label;
    auto r = save(photo, data);
    if (!r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
      // Exits at once without running destructors or exit handlers; status 2 tells a failed save
      // from a kill.
      std::_Exit(2);
    }
    (void)!::write(log, "s", 1);
  }
}

struct Marks {
  std::vector<std::optional<std::string>> ratings, labels;
};

// The segments of a photo other than its standard XMP, and that packet.
struct PhotoParts {
  // Kept in file order, since same_segments compares position by position.
  std::vector<JpegSegment> others;
  std::vector<std::string> packets;
};

// Gives nothing when the file can't be read as JPEG segments, which check counts as damage.
std::optional<PhotoParts> parts(const fs::path& p) {
  auto segs = read_jpeg_segments(p);
  if (!segs) return std::nullopt;
  PhotoParts out;
  for (auto& s : *segs) {
    // Exif uses marker 0xE1 too, so the signature decides: an Exif segment goes to the others and
    // must stay unchanged. The 29 bytes cut off are the XMP signature with its closing zero byte,
    // leaving the bare packet.
    if (s.marker == 0xE1 && s.payload.starts_with(xmp_signature())) out.packets.push_back(s.payload.substr(29));
    else out.others.push_back(std::move(s));
  }
  return out;
}

// A segment that was moved, added or dropped counts as a difference, as does any change in the
// compressed image data.
bool same_segments(const std::vector<JpegSegment>& a, const std::vector<JpegSegment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].marker != b[k].marker || a[k].payload != b[k].payload || a[k].entropy != b[k].entropy) return false;
  return true;
}

std::optional<Marks> marks(const std::string& packet) {
  static const std::vector<PropertySetting> keys = {{std::string(kXmpNs), "Rating", "xmp", std::nullopt},
                                                    {std::string(kXmpNs), "Label", "xmp", std::nullopt}};
  // The values come back in the order of the keys, so index 0 is the rating and index 1 the label.
  auto v = description_property_values(packet, keys);
  if (!v) return std::nullopt;
  return Marks{(*v)[0], (*v)[1]};
}

// Compares each photo with its record and its original, then counts what else lies in the folders.
// The set of photos known to have a record is carried from check to check in seen.txt, which is
// how a vanished record is told from one never saved.
int check(const fs::path& dir, bool final) {
  // Records seen by earlier checks must still be there.
  std::set<std::string> seen;
  {
    // Before the first check the file doesn't exist; the stream then yields no lines and the set
    // stays empty.
    std::ifstream in(dir / "seen.txt");
    for (std::string line; std::getline(in, line);) seen.insert(line);
  }
  int records = 0, lost = 0, unreadable = 0, damaged = 0, out_of_step = 0, temporaries = 0, strays = 0;
  std::vector<std::string> problems;
  for (const fs::path& photo : photos(dir)) {
    std::string name = photo.filename().string();
    auto record = read_sidecar(photo);
    // An error means a record that can't be read, while an empty result means no record. Without a
    // readable record there is nothing to compare the photo with, so its own checks are skipped.
    if (!record) {
      ++unreadable;
      problems.push_back(name + ": record " + record.error());
      continue;
    }
    if (!*record) {
      // The name stays in the set, so a lost record is reported by later checks too, until a save
      // brings it back.
      if (seen.contains(name)) ++lost, problems.push_back(name + ": record lost");
    } else {
      ++records;
      seen.insert(name);
    }
    auto now = parts(photo);
    auto was = parts(originals_of(dir) / name);
    // IMG_1007.jpg gives 1007 - 1000 = 7 and so kw7. With the tags included, kw1 can't match
    // inside kw10.
    const std::string keyword = "<rdf:li>kw" + std::to_string(std::stoi(name.substr(4, 4)) - 1000) + "</rdf:li>";
    // The order of the tests matters: both photos must have been read before they are
    // dereferenced, and the packet count must be one before packets[0] is used. Passing also makes
    // packets[0] valid for the marks below.
    bool kept = now && was && same_segments(now->others, was->others) && now->packets.size() == 1 &&
                now->packets[0].find(keyword) != std::string::npos &&
                now->packets[0].find("xmp:CreatorTool=\"Other &amp; Co\"") != std::string::npos &&
                now->packets[0].find(">A title</rdf:li>") != std::string::npos;
    if (!kept) {
      ++damaged;
      problems.push_back(name + ": photo changed beyond its rating and label");
      continue;
    }
    auto m = marks(now->packets[0]);
    const Sidecar want = *record ? **record : Sidecar{};
    // Ratings above 5 are expected as 5 in the photo. A record with rating 0 expects a written
    // "0", not a missing property.
    std::string rating = std::to_string(std::min<int>(want.rating, 5));
    std::string label(xmp_label_word(want.label));
    // The rating must appear exactly once. A label may be absent only if the record has none;
    // otherwise it must appear once with the expected word.
    bool in_step = m && m->ratings.size() == 1 && m->ratings[0] == rating &&
                   (m->labels.empty() ? label.empty() : m->labels.size() == 1 && m->labels[0] == label);
    // A photo never saved keeps the camera's rating 1 and has no record.
    if (!*record) in_step = true;
    // Not fatal right after a kill, which can fall between the writing of the record and of the
    // photo; only the final check fails on it.
    if (!in_step) ++out_of_step;
  }
  for (const fs::path& folder : {photos_of(dir), photos_of(dir) / "tarvilo"}) {
    // The record folder isn't made by init, so it may be missing if no save got that far.
    if (!fs::exists(folder)) continue;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string n = e.path().filename().string();
      // Whatever is neither a temporary nor an expected name is a stray, and strays fail every
      // check.
      if (is_temporary_name(n, "", "lctmp") || is_temporary_name(n, "", "tmp")) ++temporaries;
      else if (!(n.ends_with(".jpg") || n.ends_with(".jpg.json") || n == "tarvilo")) ++strays;
    }
  }
  {
    std::ofstream out(dir / "seen.txt", std::ios::trunc);
    for (const auto& s : seen) out << s << "\n";
  }
  struct stat st {};
  long long saves = ::stat((dir / "saves.log").c_str(), &st) == 0 ? st.st_size : 0;
  std::printf(
      "{\"saves\":%lld,\"records\":%d,\"lost\":%d,\"unreadable\":%d,\"damaged\":%d,\"outOfStep\":%d,"
      "\"temporaries\":%d,\"strays\":%d}\n",
      saves, records, lost, unreadable, damaged, out_of_step, temporaries, strays);
  for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  bool bad = lost || unreadable || damaged || strays || (final && (out_of_step || temporaries));
  return bad ? 1 : 0;
}

// Saves each record's own values again, which should bring the photo's XMP back in step with it.
// Photos without a readable record are passed over here; the check that follows still reports the
// unreadable ones.
int repair(const fs::path& dir) {
  for (const fs::path& photo : photos(dir)) {
    auto record = read_sidecar(photo);
    if (!record || !*record) continue;
    auto r = save(photo, sidecar_to_value(**record));
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", photo.c_str(), r.error().c_str());
      return 1;
    }
  }
  return check(dir, true);
}


int records_main(const std::string& mode, const fs::path& dir, int argc, char** argv) {
  if (mode == "init") return init(dir, argc > 4 ? std::atoi(argv[4]) : 24);
  // No return is needed, as run never comes back.
  if (mode == "run") run(dir, argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1);
  if (mode == "check") return check(dir, false);
  if (mode == "repair") return repair(dir);
  if (mode == "sweep") {
    // Counted before and after: what the browse sweep removes once the
    // temporaries' writers are gone (a killed run holds no lock).
    auto count = [&] {
      size_t n = 0;
      for (const fs::path& f : {photos_of(dir), photos_of(dir) / "tarvilo"})
        for (const auto& e : fs::directory_iterator(f)) {
          std::string name = e.path().filename().string();
          n += is_temporary_name(name, "", "lctmp") || is_temporary_name(name, "", "tmp");
        }
      return n;
    };
    // Has to be taken before the removal below; the second count is made afterwards, and the mode
    // succeeds only if it is zero.
    size_t before = count();
    for (const fs::path& f : {photos_of(dir), photos_of(dir) / "tarvilo"})
      for (const auto& e : fs::directory_iterator(f)) {
        std::string name = e.path().filename().string();
        if (is_temporary_name(name, "", "lctmp") || is_temporary_name(name, "", "tmp"))
          std::fprintf(stderr, "left by a kill: %s\n", e.path().c_str());
      }
    remove_stale_record_temporaries(photos_of(dir), 0);
    std::printf("{\"temporariesBefore\":%zu,\"temporariesAfter\":%zu}\n", before, count());
    return count() == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}

// The file operations' scenarios share one shape (crash_scenarios.h).
int files_main(const std::string& scenario, const std::string& mode, const fs::path& dir, int argc, char** argv) {
  auto arg = [&](int k, long fallback) { return argc > k ? std::atol(argv[k]) : fallback; };
  // A rerun is a run and a final is a check, each with a flag: the first changes the marker names,
  // the second makes more findings fatal.
  const bool again = mode == "rerun", final = mode == "final";
  if (scenario == "copy" || scenario == "move") {
    if (mode == "init")
      return crash::transfer_init(dir, scenario, argc > 6 ? argv[6] : "", static_cast<int>(arg(4, 12)),
                                  static_cast<size_t>(arg(5, 1 << 20)));
    if (mode == "prepare") return crash::transfer_prepare(dir);
    if (mode == "run" || again) return crash::transfer_run(dir, again);
    if (mode == "check" || final) return crash::transfer_check(dir, final);
  }
  if (scenario == "backup" || scenario == "restore") {
    const bool restore = scenario == "restore";
    // With the defaults, all 8 folders get 40 records each: the old state has records 2 to 41 and
    // the restored one 0 to 39, so two exist only on either side.
    if (mode == "init") return crash::backup_init(dir, restore, static_cast<int>(arg(4, 8)), static_cast<int>(arg(5, 40)));
    if (mode == "prepare") return crash::backup_prepare(dir);
    if (mode == "run" || again) return crash::backup_run(dir, restore, again);
    if (mode == "check" || final) return crash::backup_check(dir, restore, final);
  }
  if (scenario == "nksc") {
    if (mode == "init") return crash::nksc_init(dir, static_cast<int>(arg(4, 24)));
    if (mode == "prepare") return crash::nksc_prepare(dir);
    if (mode == "run" || again) return crash::nksc_run(dir, again);
    if (mode == "check" || final) return crash::nksc_check(dir, final);
  }
  // Also reached by a known scenario with an unknown mode, since none of the blocks above returns
  // then.
  std::fprintf(stderr, "unknown scenario or mode: %s %s\n", scenario.c_str(), mode.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s records init|run|check|sweep|repair DIR [N|SEED]\n"
                 "       %s copy|move|backup|restore|nksc init|prepare|run|check|rerun|final DIR [...]\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::string scenario = argv[1], mode = argv[2];
  fs::path dir = argv[3];
  if (scenario == "records") return records_main(mode, dir, argc, argv);
  return files_main(scenario, mode, dir, argc, argv);
}
