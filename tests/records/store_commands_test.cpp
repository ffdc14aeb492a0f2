// The record file store and the four record commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <set>
#include <vector>

#include "commands/command.h"
#include "commands/update_guard.h"
#include "jpeg_fixture.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"
#include "tests/support/growth.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::read_bytes;
using testing::write_bytes;

// Runs a handler the way the dispatcher does, without a window.
Result<Json> call(Result<Json> (*handler)(CommandContext&), std::string_view name, const Json& args) {
  // One set of states serves the whole process, so whatever a handler keeps there is still present
  // in later calls and later tests.
  static ManagedStates states;
  // Args receives pointers to args and window, which both live until this function returns, so the
  // handler must finish with them before it returns.
  std::string window = "main";
  CommandContext ctx{name, Args(name, &args, &window, nullptr), window, &states, nullptr};
  return handler(ctx);
}

// The data goes in unchanged, so a test can pass null or a partial object and see how the command
// itself treats it.
Result<Json> save(const fs::path& photo, const Json& data) {
  return call(save_sidecar_command, "save_sidecar", Json{{"imagePath", photo.string()}, {"data", data}});
}

// Every test leaves the process-wide update state as it found it.
class RecordCommands : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that stops while sealed is set cannot cause refused
  // saves in the next test.
  void TearDown() override { reset_preparation(); }
  void set_preparation(bool preparing, bool sealed) {
    // The lock is held until this helper returns, so the command called next can take it and read
    // the flags.
    auto g = update_state()->flags.lock();
    ASSERT_TRUE(g);
    (*g)->preparing = preparing;
    (*g)->sealed = sealed;
  }
};

// Reading has three outcomes: success with an empty optional when there is no record, success with
// a value, and an error when the stored text does not parse. Malformed text is not taken for a
// missing record.
TEST(RecordStore, PathsAndReads) {
  fs::path d = fresh_dir("store-read");
  fs::path photo = d / "IMG_0001.NEF";
  // The record name keeps the photo's extension, so IMG.jpg and IMG.png get separate records.
  // Paths compare element by element, so the leading "." is part of the expected result:
  // "./tarvilo/x" and "tarvilo/x" are unequal.
  const std::pair<fs::path, fs::path> paths[] = {
      {photo, d / "tarvilo" / "IMG_0001.NEF.json"},
      {"IMG.jpg", fs::path(".") / "tarvilo" / "IMG.jpg.json"},
      {d / "IMG_0001.NEF/", d / "tarvilo" / "IMG_0001.NEF.json"},  // trailing separator: same photo
      {"/", fs::path(".") / "tarvilo" / ".json"},                   // a root path has no parent
  };
  for (const auto& [p, want] : paths) EXPECT_EQ(sidecar_path(p), want) << p;

  auto none = read_sidecar(photo);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(d / "tarvilo")) << "reading creates nothing";

  fs::create_directories(d / "tarvilo");
  write_bytes(sidecar_path(photo), "{}");
  auto empty = read_sidecar(photo);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, Sidecar{});

  write_bytes(sidecar_path(photo), "[");
  auto bad = read_sidecar(photo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "EOF while parsing a list at line 1 column 1");

  write_bytes(sidecar_path(photo), R"({"rating":7,"label":"RED"})");
  auto clamped = read_sidecar(photo);
  ASSERT_TRUE(clamped && *clamped);
  // Out-of-range values are repaired, not refused: rating 7 comes down to 5 and the label "RED" is
  // dropped, while a lowercase "blue" is kept.
  EXPECT_EQ((*clamped)->rating, 5);
  EXPECT_FALSE((*clamped)->label);
}

TEST(RecordStore, WriteIsNormalisedPrettyAndLeavesNoTemporary) {
  fs::path d = fresh_dir("store-write");
  fs::path photo = d / "a.jpg";
  write_bytes(photo, "photo");
  // Writing repairs values by itself, without waiting for the next read: rating 7 becomes 5,
  // exposure 9 becomes 5, and the label "RED" is left unset, as in the default record.
  Sidecar s;
  s.rating = 7;
  s.label = "RED";
  s.develop.exposure = 9;
  ASSERT_TRUE(write_sidecar(photo, s));
  std::string text = read_bytes(sidecar_path(photo));
  Sidecar want;
  want.rating = 5;
  want.develop.exposure = 5;
  EXPECT_EQ(text, sidecar_to_pretty_json(want));
  EXPECT_EQ(text.back(), '}');
  // The whole folder listing is compared, so a temporary file left beside the record would show up
  // as a second name.
  EXPECT_EQ(testing::folder_names(d / "tarvilo"), std::set<std::string>{"a.jpg.json"});
}

TEST(RecordStore, WriteRefusesWhatIsNotAPhotoFile) {
  fs::path d = fresh_dir("store-refuse");
  fs::create_directories(d / "folder.jpg");
  for (const fs::path& p : {d / "missing.jpg", d / "folder.jpg"}) {
    auto r = write_sidecar(p, Sidecar{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "image not found: " + p.string());
  }
  // A refused write must not create the record folder either, so the photo has to be checked
  // before anything is made on disk.
  EXPECT_FALSE(fs::exists(d / "tarvilo"));
}

TEST(RecordStore, LegacyRecordIsReadThenMigratedByTheNextWrite) {
  fs::path d = fresh_dir("store-legacy");
  fs::path photo = d / "a.jpg";
  write_bytes(photo, "photo");
  fs::create_directories(d / "lenscradle");
  write_bytes(d / "lenscradle" / "a.jpg.json", R"({"rating":2})");
  auto r = read_sidecar(photo);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->rating, 2);
  Sidecar s;
  s.rating = 4;
  ASSERT_TRUE(write_sidecar(photo, s));
  // The legacy folder held only this record, and the write removes the folder along with the file.
  // From here on the current path is the one source of the rating.
  EXPECT_FALSE(fs::exists(d / "lenscradle"));
  EXPECT_EQ((*read_sidecar(photo))->rating, 4);
}

// Many threads writing one record: every write is whole, the file holds one
// of them, and no temporary is left behind.
TEST(RecordStore, ConcurrentWritesOfOneRecord) {
  fs::path d = fresh_dir("store-concurrent");
  fs::path photo = d / "a.jpg";
  write_bytes(photo, "photo");
  std::vector<std::thread> threads;
  // The threads only count failures; the check runs on the test's own thread after the joins, when
  // the total is final.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        Sidecar s;
        // The remainder keeps the rating within 0 to 5, so no write depends on clamping: threads 6
        // and 7 write 0 and 1.
        s.rating = static_cast<uint8_t>(t % 6);
        // Each thread writes its own letter at its own length, from 100 characters for thread 0 to
        // 450 for thread 7. If a short record were written over a long one in place, the old tail
        // would remain and the final read would fail to parse.
        s.selection_status = std::string(static_cast<size_t>(100 + t * 50), 'a' + static_cast<char>(t));
        if (!write_sidecar(photo, s)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which thread wins is left open; the test asks only that the surviving file parses.
  auto r = read_sidecar(photo);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ(testing::folder_names(d / "tarvilo"), std::set<std::string>{"a.jpg.json"});
}

TEST_F(RecordCommands, LoadSidecar) {
  fs::path d = fresh_dir("cmd-load");
  fs::path photo = d / "a.jpg";
  // The photo file itself is not created in this test, so loading must not require it.
  auto none = call(load_sidecar_command, "load_sidecar", Json{{"imagePath", photo.string()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  fs::create_directories(d / "lenscradle");
  write_bytes(d / "lenscradle" / "a.jpg.json", R"({"rating":9,"label":"blue"})");
  auto legacy = call(load_sidecar_command, "load_sidecar", Json{{"imagePath", photo.string()}});
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ((*legacy)["rating"], 5);
  EXPECT_EQ((*legacy)["label"], "blue");

  write_bytes(d / "lenscradle" / "a.jpg.json", "{\n  \"rating\": true\n}");
  auto bad = call(load_sidecar_command, "load_sidecar", Json{{"imagePath", photo.string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: boolean `true`, expected u8 at line 2 column 16");

  auto missing_arg = call(load_sidecar_command, "load_sidecar", Json::object());
  ASSERT_FALSE(missing_arg);
  EXPECT_NE(missing_arg.error().find("imagePath"), std::string::npos);
}

TEST_F(RecordCommands, LoadSidecarsInParallel) {
  auto empty = call(load_sidecars_command, "load_sidecars", Json{{"paths", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());

  fs::path d = fresh_dir("cmd-load-many");
  fs::create_directories(d / "tarvilo");
  Json paths = Json::array();
  for (int i = 0; i < 100; ++i) {
    std::string name = "p" + std::to_string(i) + ".jpg";
    paths.push_back((d / name).string());
    // Every third path gets a record, 34 of the 100, with rating 0 or 3.
    if (i % 3 == 0) write_bytes(d / "tarvilo" / (name + ".json"), "{\"rating\":" + std::to_string(i % 6) + "}");
  }
  // p1 had no record, since 1 is not a multiple of 3. The malformed one must give null for this
  // path alone and leave the rest of the answer intact.
  write_bytes(d / "tarvilo" / "p1.jpg.json", "{oops");
  paths.push_back((d / "p0.jpg").string());  // given twice: one member
  // The length is given because a plain C string would end at the NUL: 3 characters, the NUL and 4
  // more make 8.
  paths.push_back(std::string("bad\0path", 8));
  auto r = call(load_sidecars_command, "load_sidecars", Json{{"paths", paths}});
  ASSERT_TRUE(r) << r.error();
  // 102 paths go in and the repeated p0.jpg is merged, which leaves 101 members. The size is
  // checked before the lookups below, because indexing a non-const Json object adds a missing key
  // as null and would hide its absence.
  EXPECT_EQ(r->size(), 101u);
  for (int i = 0; i < 100; ++i) {
    const Json& v = (*r)[(d / ("p" + std::to_string(i) + ".jpg")).string()];
    if (i % 3 == 0) EXPECT_EQ(v["rating"], i % 6) << i;
    else EXPECT_TRUE(v.is_null()) << i;
  }
  EXPECT_TRUE((*r)[std::string("bad\0path", 8)].is_null());
}

// The answer for many paths is built in one pass: 100,000 paths took 38 s
// when each key was looked up in the ordered answer (figures: records_bench).
TEST_F(RecordCommands, LoadSidecarsOfManyPathsIsLinear) {
  fs::path d = fresh_dir("cmd-load-100k");
  fs::create_directories(d / "tarvilo");
  auto paths_of = [&](int n) {
    Json paths = Json::array();
    for (int i = 0; i < n; ++i) paths.push_back((d / ("IMG_" + std::to_string(i) + ".JPG")).string());
    return Json{{"paths", paths}};
  };
  // Only the last path of the large list has a record, so its rating shows that the answer reaches
  // the end of the list.
  write_bytes(d / "tarvilo" / "IMG_99999.JPG.json", "{\"rating\":4}");
  // 6,250 paths against 100,000 is a factor of 16, the number passed to linear_limit below.
  const Json small = paths_of(6250);
  const Json large = paths_of(100000);
  Result<Json> r;
  auto g = testing::measure_growth([&] { (void)call(load_sidecars_command, "load_sidecars", small); },
                                   [&] { r = call(load_sidecars_command, "load_sidecars", large); }, 2);
  EXPECT_LT(g.ratio(), testing::linear_limit(16)) << g.small_seconds << " s against " << g.large_seconds << " s";
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 100000u);
  EXPECT_EQ((*r)[(d / "IMG_99999.JPG").string()]["rating"], 4);
  EXPECT_TRUE((*r)[(d / "IMG_5.JPG").string()].is_null());
  // Keys in byte order, each once.
  std::string previous;
  for (auto it = r->begin(); it != r->end(); ++it) {
    // Strictly rising keys prove both the order and the absence of duplicates. Byte order is not
    // numeric order: IMG_10.JPG comes before IMG_2.JPG.
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
}

TEST_F(RecordCommands, SaveSidecarWritesAndRefuses) {
  fs::path d = fresh_dir("cmd-save");
  fs::path photo = d / "a.png";
  // The content is not an image, yet the save succeeds: the file has to exist, but its bytes do
  // not matter.
  write_bytes(photo, "not looked at");
  auto r = save(photo, Json{{"rating", 3}, {"label", "green"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ((*read_sidecar(photo))->label, "green");

  auto invalid = save(photo, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(),
            "invalid args `data` for command `save_sidecar`: invalid type: null, expected struct Sidecar");

  auto missing = save(d / "gone.png", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "image not found: " + (d / "gone.png").string());

  // A malformed stored record is reported and left as it is.
  write_bytes(sidecar_path(photo), "{\"rating\":");
  // The new data is valid, so the error comes from the stored text: a save reads the existing
  // record before replacing it. That text is 10 characters long, hence column 10.
  auto stored_bad = save(photo, Json{{"rating", 1}});
  ASSERT_FALSE(stored_bad);
  EXPECT_EQ(stored_bad.error(), "EOF while parsing a value at line 1 column 10");
  EXPECT_EQ(read_bytes(sidecar_path(photo)), "{\"rating\":");
}

TEST_F(RecordCommands, GuardAllowsPreparingAndRefusesSealed) {
  fs::path d = fresh_dir("cmd-guard");
  fs::path photo = d / "a.png";
  write_bytes(photo, "x");
  // Preparing alone still lets records be saved and deleted; it is sealed that makes both commands
  // refuse.
  set_preparation(true, false);
  ASSERT_TRUE(save(photo, Json{{"rating", 2}}));
  ASSERT_TRUE(call(delete_sidecar_command, "delete_sidecar", Json{{"imagePath", photo.string()}}));
  EXPECT_FALSE(fs::exists(sidecar_path(photo)));

  ASSERT_TRUE(save(photo, Json{{"rating", 2}}));
  set_preparation(true, true);
  auto refused = save(photo, Json{{"rating", 4}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新準備中のため操作できません");
  EXPECT_EQ((*read_sidecar(photo))->rating, 2) << "nothing written";
  auto refused_delete = call(delete_sidecar_command, "delete_sidecar", Json{{"imagePath", photo.string()}});
  ASSERT_FALSE(refused_delete);
  EXPECT_EQ(refused_delete.error(), "更新準備中のため操作できません");
  EXPECT_TRUE(fs::exists(sidecar_path(photo)));

  reset_preparation();
  auto g = update_state()->flags.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->in_flight, 0u) << "every guard was released";
}

TEST_F(RecordCommands, DeleteSidecarCases) {
  fs::path d = fresh_dir("cmd-delete");
  fs::path photo = d / "a.jpg";
  auto del = [&] { return call(delete_sidecar_command, "delete_sidecar", Json{{"imagePath", photo.string()}}); };
  // Deleting when neither record exists is a success that answers null, so a caller need not check
  // first.
  auto neither = del();
  ASSERT_TRUE(neither);
  EXPECT_TRUE(neither->is_null());

  fs::create_directories(d / "lenscradle");
  write_bytes(d / "lenscradle" / "a.jpg.json", "{}");
  ASSERT_TRUE(del());
  EXPECT_FALSE(fs::exists(d / "lenscradle" / "a.jpg.json"));

  fs::create_directories(d / "tarvilo");
  write_bytes(d / "tarvilo" / "a.jpg.json", "{}");
  write_bytes(d / "lenscradle" / "a.jpg.json", "{}");
  // One call has to remove both files. If the legacy one stayed, the next read would fall back to
  // it and the deleted record would seem to return.
  ASSERT_TRUE(del());
  EXPECT_FALSE(fs::exists(d / "tarvilo" / "a.jpg.json"));
  EXPECT_FALSE(fs::exists(d / "lenscradle" / "a.jpg.json"));

  // The current path cannot be removed: the legacy file is not tried.
  fs::create_directories(d / "tarvilo" / "a.jpg.json" / "inside");
  write_bytes(d / "lenscradle" / "a.jpg.json", "{}");
  // A directory now stands where the record file should be, and Linux reports error 21 when asked
  // to unlink it. The entry inside also keeps it from being removed as an empty directory.
  auto failed = del();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(d / "lenscradle" / "a.jpg.json"));
}

}  // namespace
}  // namespace tarvilo
