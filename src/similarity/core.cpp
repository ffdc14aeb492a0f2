/*
 * Supplies the common steps of a similarity run: spreading work over threads, reporting progress,
 * reading capture times and positions, and turning linked images into ordered groups. Results are
 * stored by input index, so parallel tasks write separate slots and later steps can refer to
 * images by number alone. The EXIF features feed the pair filter, which judges two indices at a
 * time; links between images are held as a parent array, which union_find_groups resolves to sets
 * and ordered_groups turns into paths. Cancellation is checked per item, so a cancelled run leaves
 * the remaining slots empty.
 */
#include "similarity/core.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/parallel.h"
#include "core/utf8.h"
#include "exif/tiff.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

struct AlgorithmNames {
  SimilarityAlgorithm algorithm;
  std::string_view serialized;
  std::string_view display;
};
// Rows must stand in the order of the enum, because the name lookups index this table with the
// enum value: exact is 6 and so reads the seventh row. A new algorithm needs its row at the
// matching position and a larger array size.
constexpr std::array<AlgorithmNames, 9> kNames = {{
    {SimilarityAlgorithm::dHash, "dHash", "DHash"},
    {SimilarityAlgorithm::aHash, "aHash", "AHash"},
    {SimilarityAlgorithm::doubleGradient, "doubleGradient", "DoubleGradient"},
    {SimilarityAlgorithm::vertGradient, "vertGradient", "VertGradient"},
    {SimilarityAlgorithm::aiCosine, "aiCosine", "AiCosine"},
    {SimilarityAlgorithm::dinoV2SmallCosine, "dinoV2SmallCosine", "DinoV2SmallCosine"},
    {SimilarityAlgorithm::exact, "exact", "Exact"},
    {SimilarityAlgorithm::exifDateTime, "exifDateTime", "ExifDateTime"},
    {SimilarityAlgorithm::exifGps, "exifGps", "ExifGps"},
}};

// Tag numbers of the EXIF GPS directory. They have these meanings only there, so they must be
// looked up in that directory and not in the main one.
constexpr uint16_t kGpsLatitudeRef = 1;
constexpr uint16_t kGpsLatitude = 2;
constexpr uint16_t kGpsLongitudeRef = 3;
constexpr uint16_t kGpsLongitude = 4;
constexpr unsigned kMaxAnalysisThreads = 6;
// A JPEG's EXIF block sits in its first segments: most files are answered
// from this much, and only the others are read further.
constexpr size_t kSmallHead = 64 * 1024;

// Degrees from three rationals; a zero denominator gives a non-finite value
// on purpose, which the pair filter then refuses.
std::optional<double> gps_coordinate(const exif::TiffReader& r, const exif::TiffIfd& gps, uint16_t value_tag,
                                     uint16_t ref_tag) {
  const exif::TiffEntry* value = gps.find(value_tag);
  const exif::TiffEntry* ref = gps.find(ref_tag);
  if (!value || !ref) return std::nullopt;
  // The bounds check has to come before the reads below, which go straight to the value's position
  // and take three rationals from it.
  if (value->type != exif::kRational || value->count < 3 || !value->in_bounds) return std::nullopt;
  auto rational = [&](uint32_t i) {
    // A rational is two 32-bit numbers, numerator then denominator, so entry i starts 8 * i bytes
    // in. The sum is made in 64 bits so that it cannot wrap.
    const uint64_t at = value->value_pos + uint64_t(i) * 8;
    return double(r.u32(at)) / double(r.u32(at + 4));
  };
  // Degrees, minutes and seconds: 35/1, 30/1 and 36/1 give 35 + 0.5 + 0.01 = 35.51, which a
  // reference of S turns into -35.51.
  double degrees = rational(0) + rational(1) / 60.0 + rational(2) / 3600.0;
  // A reference that is not text, is empty or starts with another letter leaves the value
  // positive.
  if (ref->type == exif::kAscii) {
    auto bytes = r.value_bytes(*ref);
    if (!bytes.empty() && (bytes[0] == 'S' || bytes[0] == 'W')) degrees = -degrees;
  }
  return degrees;
}

std::optional<exif::ExifFields> exif_fields_of(std::span<const uint8_t> head) {
  auto block = exif::find_exif_block(head);
  if (!block) return std::nullopt;
  auto fields = exif::read_exif_fields(*block);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

struct ExifOfFile {
  std::optional<int64_t> time;
  std::optional<GeoPosition> position;
};

ExifOfFile read_exif_of_file(const fs::path& path, bool want_time, bool want_position) {
  ExifOfFile out;
  // May run twice. The second pass replaces the wanted values with whatever the longer head gives,
  // including values the first pass had found.
  auto take = [&](std::span<const uint8_t> head) {
    if (want_time) out.time = capture_time_of_exif(head);
    if (want_position) out.position = position_of_exif(head);
  };
  auto head = exif::read_file_head(path, kSmallHead);
  if (!head) return out;
  take(*head);
  const bool missing = (want_time && !out.time) || (want_position && !out.position);
  // FF D8 opens every JPEG. The test below also takes a head shorter than kSmallHead as the end of
  // the file and reads no further.
  const bool jpeg = head->size() >= 2 && (*head)[0] == 0xFF && (*head)[1] == 0xD8;
  // A JPEG whose head holds its EXIF block has nothing more to give; TIFF
  // structures (RAW files) may keep their EXIF directories further in.
  if (missing && head->size() >= kSmallHead && !(jpeg && exif::find_exif_block(*head))) {
    auto whole = exif::read_exif_head(path);
    if (whole) take(*whole);
  }
  return out;
}

}  // namespace

std::string_view serialized_name(SimilarityAlgorithm a) { return kNames[size_t(a)].serialized; }
std::string_view display_name(SimilarityAlgorithm a) { return kNames[size_t(a)].display; }

// The match is exact and case-sensitive: "dHash" is found, while the display form "DHash" gives
// nothing.
std::optional<SimilarityAlgorithm> algorithm_from_serialized(std::string_view name) {
  for (const auto& n : kNames)
    if (n.serialized == name) return n.algorithm;
  return std::nullopt;
}

bool is_hash_algorithm(SimilarityAlgorithm a) {
  return a == SimilarityAlgorithm::dHash || a == SimilarityAlgorithm::aHash ||
         a == SimilarityAlgorithm::doubleGradient || a == SimilarityAlgorithm::vertGradient;
}

// Threads finish out of order, so a lower or equal value is dropped: after 10 and 12, an 11 is not
// sent. The callback runs with the mutex held and must not call report itself, or it would
// deadlock.
void ProgressReporter::report(uint8_t p) {
  if (cancelled()) return;
  std::lock_guard lock(mutex_);
  // The flag lets a first report of 0 through, which a comparison with the initial last_ of 0
  // would drop.
  if (has_last_ && p <= last_) return;
  has_last_ = true;
  last_ = p;
  try {
    callback_(p);
  } catch (...) {
    // A progress message that cannot be sent is dropped; the run goes on.
  }
}

unsigned analysis_pool_size() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when the count is unavailable; four is assumed then. Sixteen CPUs give 6
  // threads, two give 2.
  const unsigned cpus = online > 0 ? unsigned(online) : 4u;
  return std::min(cpus, kMaxAnalysisThreads);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see the synchronisation inside the (uninstrumented)
// oneTBB library, so every hand-over of work through it reads as a race. The
// sanitizer build runs the same work on plain threads, whose start and join it
// does see, so that what it reports is the program's own.
void run_on_analysis_pool(size_t n, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::min<size_t>(analysis_pool_size(), n); ++t)
    threads.emplace_back([&] {
      // The shared counter hands each index to exactly one thread; a thread stops once it draws a
      // number of n or more.
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& thread : threads) thread.join();
}
#else
void run_on_analysis_pool(size_t n, const std::function<void(size_t)>& f) {
  if (n == 0) return;
  auto body = [&] {
    // One photo per task: the work per photo is large and uneven (a RAW
    // preview next to a small PNG), so stealing single items balances best.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) f(i);
                      },
                      tbb::simple_partitioner());
  };
  std::optional<tbb::task_arena> arena;
  // An arena is otherwise set up lazily, so initialising it here brings a failure into this try.
  // The work itself runs outside it: an exception from f reaches the caller instead of starting
  // everything again on the fallback pool.
  try {
    arena.emplace(int(analysis_pool_size()));
    arena->initialize();
  } catch (...) {
    arena.reset();
  }
  if (arena) {
    // Blocks until the loop is finished, so f and whatever it captured by reference need to live
    // only as long as this call.
    arena->execute(body);
  } else {
    process_arena().execute(body);
  }
}
#endif

std::vector<FolderGroup> group_by_folder(const std::vector<fs::path>& paths) {
  std::vector<FolderGroup> out;
  std::map<fs::path, size_t> seen;  // fs::path compares component by component
  for (size_t i = 0; i < paths.size(); ++i) {
    fs::path folder = paths[i].parent_path();
    // A bare "a.jpg" has an empty parent, and the root directory is its own parent; both go under
    // ".".
    if (folder.empty() || folder == paths[i]) folder = ".";
    // The map holds positions in out, and out.size() is the position a new folder is about to
    // take. For a/1, b/2, a/3 the result is a with 0 and 2, then b with 1.
    auto [it, inserted] = seen.try_emplace(folder, out.size());
    if (inserted) out.push_back({folder, {}});
    out[it->second].indices.push_back(i);
  }
  return out;
}

std::optional<int64_t> capture_time_of_exif(std::span<const uint8_t> head) {
  auto fields = exif_fields_of(head);
  if (!fields) return std::nullopt;
  const exif::TiffEntry* e = fields->exif_field(exif::kTagDateTimeOriginal);
  if (!e || e->type != exif::kAscii) return std::nullopt;
  auto text = fields->reader.ascii_value(*e);
  // Text that is not valid UTF-8 counts as no capture time and never reaches the date parser.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return exif::parse_exif_date(*text);
}

std::optional<GeoPosition> position_of_exif(std::span<const uint8_t> head) {
  auto fields = exif_fields_of(head);
  if (!fields) return std::nullopt;
  auto gps = fields->reader.pointed_ifd(fields->ifd0, exif::kTagGpsIfd);
  if (!gps) return std::nullopt;
  auto lat = gps_coordinate(fields->reader, *gps, kGpsLatitude, kGpsLatitudeRef);
  auto lon = gps_coordinate(fields->reader, *gps, kGpsLongitude, kGpsLongitudeRef);
  // Half a position is useless to the distance check, so both coordinates must be present.
  if (!lat || !lon) return std::nullopt;
  return GeoPosition{*lat, *lon};
}

ExifFeatures read_exif_features(const std::vector<fs::path>& paths, bool want_time, bool want_position, uint8_t base,
                                ProgressReporter& reporter) {
  const size_t n = paths.size();
  // Both lists get their full length before the parallel loop, so each task writes only its own
  // element and needs no lock. Values that were not wanted stay empty.
  ExifFeatures f{std::vector<std::optional<int64_t>>(n), std::vector<std::optional<GeoPosition>>(n)};
  if (want_time || want_position) {
    std::atomic<size_t> done{0};
    parallel_for_index(n, [&](size_t i) {
      if (reporter.cancelled()) return;
      ExifOfFile e = read_exif_of_file(paths[i], want_time, want_position);
      f.capture_time[i] = e.time;
      f.position[i] = e.position;
      const size_t d = done.fetch_add(1) + 1;
      // With base 5 and 2 of 4 files done this is 5 + 2 * 80 / 4 = 45. base must not exceed 85, or
      // the unsigned arithmetic wraps.
      reporter.report(uint8_t(base + d * (85 - base) / std::max<size_t>(n, 1)));
    });
  }
  // Brings the progress to 85 even when nothing was wanted or the list is empty; if the loop
  // already got there, the reporter drops the repeat.
  reporter.report(85);
  return f;
}

double haversine_meters(const GeoPosition& a, const GeoPosition& b) {
  constexpr double kRad = 0.017453292519943295;
  const double lat1 = a.latitude * kRad, lat2 = b.latitude * kRad;
  // The longitude difference needs no wrapping at the date line: 179.5 and -179.5 differ by 359
  // degrees, whose half-angle sine squared equals that of 1 degree.
  const double dlat = lat2 - lat1, dlon = (b.longitude - a.longitude) * kRad;
  const double s1 = std::sin(dlat / 2), s2 = std::sin(dlon / 2);
  const double h = s1 * s1 + std::cos(lat1) * std::cos(lat2) * s2 * s2;
  // The factor is twice the Earth's radius in metres. One degree of latitude comes to about
  // 111,195 m.
  return 12742000.0 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

// Conditions that are present must all hold, and with none present every pair passes. An image
// lacking a needed value matches nothing. Limits are inclusive: with a 10 second window, 100 and
// 110 pair but 100 and 111 do not.
bool exif_pair_filter(const ExifFeatures& f, size_t i, size_t j, const PairConditions& c) {
  if (c.time_window_present) {
    const auto& ti = f.capture_time[i];
    const auto& tj = f.capture_time[j];
    if (!ti || !tj) return false;
    const int64_t d = *ti > *tj ? *ti - *tj : *tj - *ti;
    if (uint64_t(d) > c.time_window_seconds) return false;
  }
  if (c.radius_present) {
    const auto& pi = f.position[i];
    const auto& pj = f.position[j];
    if (!pi || !pj) return false;
    // Written so that a distance that is not a number fails too.
    if (!(haversine_meters(*pi, *pj) <= double(c.radius_meters))) return false;
  }
  return true;
}

// Entries must be valid indices, and a root must point to itself or the loop would not end. For
// {0,0,1,2} and x = 3, entry 3 is redirected to 1 and the walk goes on from there to root 0, which
// shortens later lookups.
size_t find_root(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

Groups ordered_groups(const std::vector<fs::path>& paths, std::vector<std::vector<size_t>> lists) {
  // Must come first: it removes empty lists, on which the front() calls below would be undefined,
  // along with single images.
  std::erase_if(lists, [](const auto& l) { return l.size() < 2; });
  // Sorting each list makes its front the smallest index, which the next sort relies on: {5,2},
  // {3}, {4,0} become {0,4}, {2,5}.
  for (auto& l : lists) std::sort(l.begin(), l.end());
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  Groups out;
  out.reserve(lists.size());
  for (const auto& l : lists) {
    std::vector<std::string> g;
    g.reserve(l.size());
    for (size_t i : l) g.push_back(paths[i].native());
    out.push_back(std::move(g));
  }
  return out;
}

// Takes its own copy of parent because find_root rewrites entries while searching. With
// {0,1,0,1,4} the sets are {0,2} and {1,3}, and the lone 4 is dropped by ordered_groups.
Groups union_find_groups(const std::vector<fs::path>& paths, std::vector<size_t> parent) {
  std::map<size_t, std::vector<size_t>> members;
  for (size_t j = 0; j < parent.size(); ++j) members[find_root(parent, j)].push_back(j);
  std::vector<std::vector<size_t>> lists;
  lists.reserve(members.size());
  for (auto& [root, list] : members) lists.push_back(std::move(list));
  return ordered_groups(paths, std::move(lists));
}

}  // namespace tarvilo::similarity
