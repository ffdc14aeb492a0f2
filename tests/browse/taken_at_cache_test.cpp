/*
 * Follows cached capture times from their JSON text up to the listing stage that fills them.
 * Entries are first written as text and parsed back, then loaded from disk, where a missing or
 * malformed file counts as an empty cache. The fixture runs file stamps, the stamp map,
 * read_taken_at_cached and write_taken_at_cache in that order over two small photos. The entries
 * sit behind a lock and a dirty flag records unsaved changes, so the tests inspect both, along
 * with the file's identity on disk, to tell a cache hit from a fresh read.
 */
#include "browse/taken_at_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "browse/listing.h"
#include "browse/sort_values.h"
#include "core/atomic_file.h"
#include "exif_bytes.h"
#include "temp_dir.h"

namespace tarvilo::browse {
namespace {

// The camera text 2024:05:01 12:34:56 counted as UTC: 1714521600 for midnight plus 45296 seconds.
// A reader that applied the machine's own time zone would miss this value anywhere but at offset
// zero.
constexpr int64_t k20240501_123456 = 1714566896;

TEST(TakenAtCacheFile, WritesCompactJsonInKeyOrder) {
  TakenAtEntries e;
  e["/p/a.jpg"] = CachedTimestamp{FileStamp{10, FileTime{1700000000, 5}}, 42};
  EXPECT_EQ(taken_at_cache_json(e), R"({"/p/a.jpg":{"stamp":{"size":10,"modified":[1700000000,5]},"taken_at":42}})");
  e.clear();
  e["/p/\"q\"\n.jpg"] = CachedTimestamp{FileStamp{0, std::nullopt}, std::nullopt};
  const std::string text = taken_at_cache_json(e);
  // In a raw string the backslashes are literal, so this expects JSON escapes, while the map key
  // holds a real quote and newline. Absent values are written as null, not left out.
  EXPECT_EQ(text, R"({"/p/\"q\"\n.jpg":{"stamp":{"size":0,"modified":null},"taken_at":null}})");
  auto back = parse_taken_at_cache(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1u);
  EXPECT_EQ(back->begin()->first, "/p/\"q\"\n.jpg");
}

TEST(TakenAtCacheFile, ReaderAcceptsAnyKeyOrderUnknownKeysAndMissingOptionals) {
  // The first "/a" record is valid by itself, so a reader that kept it would show size 3 and -5
  // below. Its unknown keys hold nested values, which must be skipped whole.
  auto r = parse_taken_at_cache(
      R"({"/a":{"taken_at":-5,"extra":{"x":[1,{"y":2}]},"stamp":{"modified":[1,2],"size":3,"more":true}},)"
      R"("/b":{"stamp":{"size":4}},"/a":{"stamp":{"size":9,"modified":null},"taken_at":7}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("/a").stamp.size, 9u);  // a path met twice keeps the later record
  EXPECT_EQ(r->at("/a").taken_at, 7);
  EXPECT_EQ(r->at("/b").stamp.modified, std::nullopt);
  EXPECT_EQ(r->at("/b").taken_at, std::nullopt);
}

TEST(TakenAtCacheFile, ReaderRefusesTheWholeFileOnAnyFault) {
  // 4294967296 is one past the largest unsigned 32-bit value and 9223372036854775808 one past the
  // largest int64_t, so both must be refused, not wrapped. A key repeated inside a record is a
  // fault, although a repeated path is not.
  const char* bad[] = {
      "",
      "[]",
      "null",
      R"({"/a":{"stamp":{"size":1}}} x)",                        // trailing text
      R"({"/a":{"taken_at":1}})",                                 // no stamp
      R"({"/a":{"stamp":{"modified":[1,2]}}})",                   // no size
      R"({"/a":{"stamp":{"size":1},"stamp":{"size":1}}})",        // a key twice
      R"({"/a":{"stamp":{"size":1,"size":2}}})",
      R"({"/a":{"stamp":{"size":-1}}})",
      R"({"/a":{"stamp":{"size":1.5}}})",
      R"({"/a":{"stamp":{"size":"1"}}})",
      R"({"/a":{"stamp":{"size":1,"modified":[1]}}})",
      R"({"/a":{"stamp":{"size":1,"modified":[1,2,3]}}})",
      R"({"/a":{"stamp":{"size":1,"modified":[1,4294967296]}}})",
      R"({"/a":{"stamp":{"size":1},"taken_at":"x"}})",
      R"({"/a":{"stamp":{"size":1},"taken_at":9223372036854775808}})",
      R"({"/a":{"stamp":null}})",
      R"({"/a":null})",
      R"({"/a":1})",
      R"({"/a":{"stamp":{"size":1}},"/b":{"stamp":{"size":1}})",  // cut short
  };
  for (const char* text : bad) EXPECT_FALSE(parse_taken_at_cache(text)) << text;
}

TEST(TakenAtCacheFile, MissingOrMalformedFileGivesEmptyCache) {
  testing::TempDir dir;
  const auto file = dir.path() / kTakenAtCacheFileName;
  EXPECT_TRUE((*read_taken_at_cache(file)->entries->lock())->empty());
  for (const char* text : {"", "{", "not json", R"({"/a":{"taken_at":1}})"}) {
    ASSERT_TRUE(write_file_atomic(file, text));
    auto cache = read_taken_at_cache(file);
    EXPECT_TRUE((*cache->entries->lock())->empty()) << text;
    // Falling back to an empty map is not a change, so it must not ask for a write.
    EXPECT_FALSE(cache->dirty->load());
    EXPECT_EQ(cache->path, file);
  }
  // This takes the folder and adds the file name itself. The file still holds the last malformed
  // text, and loading succeeds all the same.
  auto loaded = load_taken_at_cache(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->path, file);
}

TEST(TakenAtCacheFile, ManageKeepsTheFirstRegistration) {
  ManagedStates states;
  auto first = read_taken_at_cache(std::nullopt);
  manage_taken_at_cache(states, first);
  manage_taken_at_cache(states, read_taken_at_cache(std::filesystem::path("/elsewhere")));
  // Both sides are pointers, so equality means the very same map and lock, not just equal
  // contents.
  EXPECT_EQ(states.get<TakenAtCache>().entries, first->entries);
}

// Tells whether a file was rewritten: replacing it changes the inode, writing in place changes the
// time.
struct FileId {
  ino_t ino;
  int64_t mtime_ns;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const std::filesystem::path& p) {
  struct stat st;
  // Two missing files compare equal, so a test has to check that the file exists before it relies
  // on an unchanged id.
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A folder of photos and the stage run over it as a listing runs it.
struct StageFixture : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path cache_file = dir.path() / "cache" / kTakenAtCacheFileName;
  // Members are initialized in order, so dir and cache_file must come first. No file exists yet,
  // so the cache starts empty.
  std::shared_ptr<TakenAtCache> cache = read_taken_at_cache(cache_file);
  std::vector<std::string> paths;

  StageFixture() {
    testing::write_bytes(dir / "photos/a.jpg", testing::jpeg_bytes(testing::camera_tiff("2024:05:01 12:34:56")));
    testing::write_bytes(dir / "photos/b.jpg", testing::jpeg_bytes(std::nullopt));
    paths = {dir / "photos/a.jpg", dir / "photos/b.jpg"};
  }

  // Stamps are taken anew on each run, which is how a touched file stops matching its entry. Only
  // the TakenAt order writes the cache afterwards.
  std::vector<ImageEntry> run(SortKey key) {
    std::vector<ImageEntry> images;
    std::vector<StampedPath> stamps;
    for (const auto& p : paths) {
      images.push_back(ImageEntry{p, p.substr(p.rfind('/') + 1), std::nullopt, std::nullopt});
      stamps.push_back({p, file_stamp(p)});
    }
    const StampMap map = stamp_map(stamps);
    EXPECT_TRUE(read_taken_at_cached(images, key, map, *cache, new_cancel_flag()));
    if (key == SortKey::TakenAt) write_taken_at_cache(*cache);
    return images;
  }
};

TEST_F(StageFixture, ReadsOnceThenAnswersFromTheCacheWithoutRewriting) {
  auto images = run(SortKey::TakenAt);
  EXPECT_EQ(images[0].taken_at, k20240501_123456);
  EXPECT_EQ(images[1].taken_at, std::nullopt);
  EXPECT_TRUE(images[0].modified.has_value());
  ASSERT_TRUE(std::filesystem::exists(cache_file));
  EXPECT_EQ((*cache->entries->lock())->size(), 2u);  // an absent capture time is cached too

  // Plant a different time for a.jpg under its current stamp: a hit must not
  // open the file, so the planted value comes back.
  {
    // The block ends the guard's life before run() hands the same cache to the stage.
    auto g = cache->entries->lock();
    (**g)[paths[0]].taken_at = 7;
  }
  const FileId before = file_id(cache_file);
  images = run(SortKey::TakenAt);
  EXPECT_EQ(images[0].taken_at, 7);
  EXPECT_EQ(file_id(cache_file), before);  // nothing changed: not rewritten
  EXPECT_FALSE(cache->dirty->load());

  // Touching the file (same size, new time) reads it again and writes once.
  testing::set_mtime(paths[0], 1600000000, 123);
  images = run(SortKey::TakenAt);
  EXPECT_EQ(images[0].taken_at, k20240501_123456);
  EXPECT_NE(file_id(cache_file), before);
  // Loading a second cache from disk shows that the new stamp was saved and not just held in
  // memory.
  auto reread = read_taken_at_cache(cache_file);
  EXPECT_EQ((*reread->entries->lock())->at(paths[0]).stamp.modified, (FileTime{1600000000, 123}));
}

TEST_F(StageFixture, OtherKeysNeverTouchTheCache) {
  auto images = run(SortKey::ModifiedAt);
  EXPECT_TRUE(images[0].modified.has_value());
  EXPECT_FALSE(images[0].taken_at.has_value());
  images = run(SortKey::FileName);
  EXPECT_FALSE(images[0].modified.has_value());
  EXPECT_TRUE((*cache->entries->lock())->empty());
  EXPECT_FALSE(cache->dirty->load());
  EXPECT_FALSE(std::filesystem::exists(cache_file));
}

TEST_F(StageFixture, ImageWithoutStampIsReadEveryTimeAndNeverCached) {
  std::vector<ImageEntry> images{ImageEntry{paths[0], "a.jpg", std::nullopt, std::nullopt}};
  const std::vector<StampedPath> stamps{{paths[0], std::nullopt}};
  const StampMap map = stamp_map(stamps);
  ASSERT_TRUE(read_taken_at_cached(images, SortKey::TakenAt, map, *cache, new_cancel_flag()));
  EXPECT_EQ(images[0].taken_at, k20240501_123456);
  EXPECT_FALSE(images[0].modified.has_value());
  EXPECT_TRUE((*cache->entries->lock())->empty());
}

TEST_F(StageFixture, StoredNullModifiedNeverMatches) {
  {
    // The size matches the real file, so the missing time alone must rule out a hit and keep the
    // planted 7 from coming back.
    auto g = cache->entries->lock();
    (**g)[paths[0]] = CachedTimestamp{FileStamp{file_stamp(paths[0])->size, std::nullopt}, 7};
  }
  auto images = run(SortKey::TakenAt);
  EXPECT_EQ(images[0].taken_at, k20240501_123456);
}

TEST_F(StageFixture, RaisedFlagLeavesImagesUntouched) {
  std::vector<ImageEntry> images{ImageEntry{paths[0], "a.jpg", std::nullopt, std::nullopt}};
  const std::vector<StampedPath> stamps{{paths[0], file_stamp(paths[0])}};
  auto flag = new_cancel_flag();
  flag->store(true);
  int done = 0;
  // Cancelling is not an error: the call succeeds, but no image is filled and the progress
  // callback does not run.
  ASSERT_TRUE(read_taken_at_cached(images, SortKey::TakenAt, stamp_map(stamps), *cache, flag, [&] { ++done; }));
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(images[0].taken_at.has_value());
  EXPECT_TRUE((*cache->entries->lock())->empty());
}

TEST(TakenAtCacheWrite, MemoryOnlyCacheWritesNothingAndUnwritableFolderIsSilent) {
  auto cache = read_taken_at_cache(std::nullopt);
  cache->dirty->store(true);
  write_taken_at_cache(*cache);  // no path: nothing to do
  EXPECT_TRUE(cache->dirty->load());

  testing::TempDir dir;
  testing::write_bytes(dir / "file", {1});
  auto blocked = read_taken_at_cache(dir.path() / "file" / kTakenAtCacheFileName);
  blocked->dirty->store(true);
  write_taken_at_cache(*blocked);  // its folder cannot be made
  // The flag is cleared although nothing was written, so a failed write is not repeated until
  // something marks the cache dirty again.
  EXPECT_FALSE(blocked->dirty->load());
}

}  // namespace
}  // namespace tarvilo::browse
