// hashes.json and the hash pipeline: the file round trip and its version
// rule, cached runs that decode nothing, re-hashing after a change, entries
// of other algorithms kept and of absent photos dropped, and a cancelled run
// that still saves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "core/atomic_file.h"
#include "similarity/hash_cache.h"
#include "similarity/hash_pipeline.h"
#include "similarity_test_util.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;
using testing::ProgressLog;
using testing::SimilarityTest;

// A file that can't be read comes back as empty text, which hash_cache_from_text refuses, so a
// missing cache file shows up at the caller's ASSERT_TRUE(cache).
std::string read_text(const fs::path& p) {
  auto t = read_file(p);
  return t ? *t : std::string();
}

// Sets access and modification time to whole seconds, the unit of an entry's mtime. The ASSERT
// inside leaves just this helper, so after a failure the calling test still runs on.
void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(HashCacheFile, KeyAndRoundTrip) {
  // The literals are split after \x1f because a hex escape swallows every hex digit that follows:
  // "\x1fDHash" would take the D and "\x1f8" the 8. The key spells the algorithm "DHash", while
  // the entries in the JSON text spell it "dHash".
  EXPECT_EQ(hash_cache_key("IMG_0001.JPG", SimilarityAlgorithm::dHash, 8), std::string("IMG_0001.JPG\x1f" "DHash\x1f" "8"));
  EXPECT_EQ(hash_cache_key("a.png", SimilarityAlgorithm::doubleGradient, 9),
            std::string("a.png\x1f" "DoubleGradient\x1f" "9"));
  HashCache cache;
  cache.entries[hash_cache_key("a.jpg", SimilarityAlgorithm::aHash, 8)] =
      HashEntry{"a.jpg", 1700000000, SimilarityAlgorithm::aHash, 8, {0, 1, 255, 7}};
  const std::string text = hash_cache_to_text(cache);
  // The separator is a control character, which JSON strings can't hold raw, so the text must
  // carry the six characters of its escape.
  EXPECT_NE(text.find("\\u001f"), std::string::npos);
  EXPECT_NE(text.find("\n  \"entries\""), std::string::npos) << "two-space indentation";
  EXPECT_LT(text.find("\"version\""), text.find("\"entries\""));
  EXPECT_LT(text.find("\"name\""), text.find("\"mtime\""));
  EXPECT_LT(text.find("\"algorithm\""), text.find("\"hashSize\""));
  EXPECT_LT(text.find("\"hashSize\""), text.find("\"hashBits\""));
  auto back = hash_cache_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 4u);
  ASSERT_EQ(back->entries.size(), 1u);
  const auto& e = back->entries.begin()->second;
  EXPECT_EQ(e.name, "a.jpg");
  EXPECT_EQ(e.mtime, 1700000000u);
  EXPECT_EQ(e.algorithm, SimilarityAlgorithm::aHash);
  // 0 and 255 are the two ends of a byte, so the round trip must neither drop a zero nor wrap the
  // top value.
  EXPECT_EQ(e.hash_bits, (std::vector<uint8_t>{0, 1, 255, 7}));
}

TEST(HashCacheFile, MalformedFilesRefused) {
  // The key "k" doesn't match what hash_cache_key would build from these fields, yet the first
  // case accepts it: parsing doesn't check a key against its entry.
  const std::string entry = R"("k":{"name":"a","mtime":1,"algorithm":"dHash","hashSize":8,"hashBits":[1]})";
  struct Case {
    std::string text;
    bool ok;
  };
  // An unknown extra field is tolerated. A missing version, entries or hashBits, an unknown
  // algorithm, a bit value of 256, a negative time, text after the closing brace and empty input
  // each refuse the whole file.
  const std::vector<Case> cases = {
      {R"({"version":4,"entries":{)" + entry + "}}", true},
      {R"({"version":4,"entries":{)" + entry + R"(},"extra":1})", true},
      {R"({"entries":{}})", false},
      {R"({"version":4})", false},
      {R"({"version":4,"entries":{"k":{"name":"a","mtime":1,"algorithm":"sha1","hashSize":8,"hashBits":[1]}}})", false},
      {R"({"version":4,"entries":{"k":{"name":"a","mtime":1,"algorithm":"dHash","hashSize":8,"hashBits":[256]}}})", false},
      {R"({"version":4,"entries":{"k":{"name":"a","mtime":1,"algorithm":"dHash","hashSize":8}}})", false},
      {R"({"version":4,"entries":{"k":{"name":"a","mtime":-1,"algorithm":"dHash","hashSize":8,"hashBits":[]}}})", false},
      {R"({"version":4,"entries":{}} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_cache_from_text(c.text).has_value(), c.ok) << c.text;
}

class HashPipelineTest : public SimilarityTest {
 protected:
  // The default cancel flag is made anew for each call, so a run starts uncancelled unless the
  // test passes its own flag.
  HashResults run(const std::vector<fs::path>& paths, SimilarityAlgorithm a = SimilarityAlgorithm::dHash,
                  uint32_t size = 8, CancelFlag cancel = new_cancel_flag()) {
    // A new log per run means log_->sent holds the reports of the latest run alone. It is a member
    // so that tests can read it after the local reporter is gone.
    log_ = std::make_unique<ProgressLog>();
    ProgressReporter reporter(log_->callback(), cancel);
    return hash_grouping(paths, a, size, reporter);
  }
  fs::path cache_file() const { return photos_ / "tarvilo" / "hashes.json"; }
  std::unique_ptr<ProgressLog> log_;
};

TEST_F(HashPipelineTest, SecondRunDecodesNothingAndReports70AtOnce) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i)));
  auto first = run(paths);
  EXPECT_EQ(first.count, 4u);
  ASSERT_TRUE(fs::exists(cache_file()));
  const auto before = fs::last_write_time(cache_file());
  // Replace the pictures without changing their times: a run that decoded
  // them would see other pixels.
  for (int i = 0; i < 4; ++i) {
    // Writing the file moves its time, so the old time is saved first and put back after. Without
    // that the entry would count as outdated and the photo would be decoded, and a single 'x'
    // gives no hash.
    const auto t = fs::last_write_time(paths[size_t(i)]);
    fixtures::write_file(paths[size_t(i)], {'x'});
    fs::last_write_time(paths[size_t(i)], t);
  }
  auto second = run(paths);
  EXPECT_EQ(second.hashes, first.hashes);
  // With all four photos answered from the cache there is no step-by-step progress, just one
  // report.
  EXPECT_EQ(log_->sent, std::vector<int>{70});
  EXPECT_EQ(fs::last_write_time(cache_file()), before) << "nothing changed, nothing written";
}

TEST_F(HashPipelineTest, TouchedPhotoIsHashedAgain) {
  auto a = scene("a.jpg", 1);
  auto b = scene("b.jpg", 2);
  // Fixed times keep the test independent of the clock and of how fast the two runs follow each
  // other. b later moves on by 100 seconds while a stays put.
  set_mtime(a, 1600000000);
  set_mtime(b, 1600000000);
  auto first = run({a, b});
  // b now shows a's scene, with a new time.
  fixtures::write_file(b, testing::scene_jpeg(testing::render_scene(1, 320, 240), 90));
  set_mtime(b, 1600000100);
  auto second = run({a, b});
  EXPECT_EQ(second.hashes[0], first.hashes[0]);
  // b now holds a's picture, so a fresh hash must equal a's first one. Reusing the outdated entry
  // would return the hash of scene 2 instead.
  EXPECT_EQ(second.hashes[1], first.hashes[0]);
  auto cache = hash_cache_from_text(read_text(cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->entries.at(hash_cache_key("b.jpg", SimilarityAlgorithm::dHash, 8)).mtime, 1600000100u);
}

TEST_F(HashPipelineTest, OtherAlgorithmsKeptAbsentPhotosDropped) {
  auto a = scene("a.jpg", 1);
  auto b = scene("b.jpg", 2);
  run({a, b}, SimilarityAlgorithm::dHash);
  run({a, b}, SimilarityAlgorithm::aHash);
  auto cache = hash_cache_from_text(read_text(cache_file()));
  ASSERT_TRUE(cache);
  // Two photos under two algorithms give 4 entries, so the aHash run must carry over the dHash
  // entries it didn't use itself.
  EXPECT_EQ(cache->entries.size(), 4u);
  // Leaving b out drops its entries under both algorithms, not just the one being run: 4 - 2 = 2.
  run({a}, SimilarityAlgorithm::aHash);
  cache = hash_cache_from_text(read_text(cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->entries.size(), 2u) << "b's entries go, a's dHash entry stays";
  EXPECT_TRUE(cache->entries.contains(hash_cache_key("a.jpg", SimilarityAlgorithm::dHash, 8)));
}

TEST_F(HashPipelineTest, OddDoubleGradientSizeStoredUnrounded) {
  auto a = scene("a.jpg", 1);
  auto r = run({a}, SimilarityAlgorithm::doubleGradient, 9);
  ASSERT_TRUE(r.hashes[0]);
  // Size 9 is hashed like size 10: a 6x6 grid gives 2 x 5 x 6 = 60 bits, packed into 8 bytes. Size
  // 8 would give 40 bits, or 5 bytes.
  EXPECT_EQ(r.hashes[0]->size(), 8u);
  auto cache = hash_cache_from_text(read_text(cache_file()));
  ASSERT_TRUE(cache);
  // The entry keeps the requested 9 in both key and field. Stored under the rounded size, it would
  // be missed by the next run that asks for 9.
  EXPECT_EQ(cache->entries.at(hash_cache_key("a.jpg", SimilarityAlgorithm::doubleGradient, 9)).hash_size, 9u);
}

TEST_F(HashPipelineTest, OtherVersionOrBadEntryIgnoredAndOverwritten) {
  auto a = scene("a.jpg", 1);
  set_mtime(a, 1600000000);
  // The doubled backslash puts a JSON escape into the file text. The parser turns it into the
  // separator character, so the key equals the one hash_cache_key builds.
  const std::string key = "a.jpg\\u001fDHash\\u001f8";
  // The first text is sound except for its version. The second has the right version and a usable
  // entry for a.jpg, but the unknown algorithm in "x" spoils the whole file, so the good entry
  // must not be used either.
  const std::vector<std::string> stale = {
      R"({"version":3,"entries":{")" + key + R"(":{"name":"a.jpg","mtime":1600000000,"algorithm":"dHash","hashSize":8,"hashBits":[1,2,3,4,5,6,7,8]}}})",
      R"({"version":4,"entries":{")" + key + R"(":{"name":"a.jpg","mtime":1600000000,"algorithm":"dHash","hashSize":8,"hashBits":[1,2,3,4,5,6,7,8]},"x":{"name":"a.jpg","mtime":1,"algorithm":"md5","hashSize":8,"hashBits":[]}}})",
  };
  for (const auto& text : stale) {
    fs::create_directories(photos_ / "tarvilo");
    fixtures::write_file(cache_file(), {text.begin(), text.end()});
    auto r = run({a});
    ASSERT_TRUE(r.hashes[0]);
    // The planted bits 1 to 8 are a marker: seeing them again would mean the stale entry was used
    // instead of the picture.
    EXPECT_NE(*r.hashes[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << text;
    auto cache = hash_cache_from_text(read_text(cache_file()));
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->version, 4u);
    // The rewritten file holds the new entry for a.jpg alone; nothing of the refused file, such as
    // "x", is merged in.
    EXPECT_EQ(cache->entries.size(), 1u);
  }
  // A valid version-4 entry with the photo's time is used as it is.
  fixtures::write_file(cache_file(), {stale[0].begin(), stale[0].end()});
  std::string v4 = stale[0];
  // 11 is the length of "version":3 with its quotes, so exactly the version number changes and the
  // entry stays as it was.
  v4.replace(v4.find("\"version\":3"), 11, "\"version\":4");
  fixtures::write_file(cache_file(), {v4.begin(), v4.end()});
  EXPECT_EQ(*run({a}).hashes[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(HashPipelineTest, LegacyDataFolderIsRead) {
  auto a = scene("a.jpg", 1);
  set_mtime(a, 1600000000);
  // In a raw string the backslash stays as written, so one is enough here to put the JSON escape
  // into the file.
  const std::string text =
      R"({"version":4,"entries":{"a.jpg\u001fDHash\u001f8":{"name":"a.jpg","mtime":1600000000,"algorithm":"dHash","hashSize":8,"hashBits":[9,9,9,9,9,9,9,9]}}})";
  fixtures::write_file(photos_ / "lenscradle" / "hashes.json", {text.begin(), text.end()});
  auto r = run({a});
  // The parentheses matter: this is eight bytes of value 9, where braces would make the two bytes
  // 8 and 9.
  EXPECT_EQ(*r.hashes[0], (std::vector<uint8_t>(8, 9)));
}

TEST_F(HashPipelineTest, NoFileNameNoHashUndecodableNoHash) {
  auto a = scene("a.jpg", 1);
  auto bad = write("bad.jpg", {'n', 'o', 'p', 'e'});
  // Results keep one slot per input path in input order, so a path without a file name and a file
  // that can't be decoded leave empty slots, and count covers just the hashed photo.
  auto r = run({a, photos_ / "..", bad});
  EXPECT_TRUE(r.hashes[0]);
  EXPECT_FALSE(r.hashes[1]);
  EXPECT_FALSE(r.hashes[2]);
  EXPECT_EQ(r.count, 1u);
  // The standard library would call ".." a file name; file_name_of must not, or the parent folder
  // would be taken for a photo.
  EXPECT_FALSE(file_name_of(photos_ / ".."));
  EXPECT_FALSE(file_name_of("/"));
  EXPECT_EQ(file_name_of("/x/a.jpg"), "a.jpg");
}

TEST_F(HashPipelineTest, CancelledRunStillSavesWhatWasHashed) {
  std::vector<fs::path> paths;
  // 24 larger pictures leave plenty of work after the fourth report, so the cancel lands in the
  // middle of the run.
  for (int i = 0; i < 24; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i), {}, 640, 480));
  auto cancel = new_cancel_flag();
  log_ = std::make_unique<ProgressLog>();
  // Cancel from the progress callback once a few photos are done.
  std::atomic<int> reports{0};
  ProgressReporter reporter(
      [&](uint8_t) {
        // The increment and comparison are one atomic step, so exactly one report sees 4 even if
        // reports come from several threads.
        if (++reports == 4) cancel->store(true);
      },
      cancel);
  auto r = hash_grouping(paths, SimilarityAlgorithm::dHash, 8, reporter);
  // How many photos finish before the flag is noticed depends on timing, so the test demands some
  // but not all.
  EXPECT_GT(r.count, 0u);
  EXPECT_LT(r.count, paths.size());
  auto cache = hash_cache_from_text(read_text(cache_file()));
  ASSERT_TRUE(cache);
  // Each hash finished before the stop must be in the saved file, so that a later run can reuse
  // it.
  EXPECT_EQ(cache->entries.size(), r.count);
}

TEST_F(HashPipelineTest, UnwritableDataFolderIsNoError) {
  auto a = scene("a.jpg", 1);
  fixtures::write_file(photos_ / "tarvilo", {'x'});  // a file where the folder should be
  // The cache can't be saved here, but the hash was already computed and must still be returned.
  auto r = run({a});
  EXPECT_EQ(r.count, 1u);
}

}  // namespace
}  // namespace tarvilo::similarity
