/*
 * Pins the exact results and error texts of the low-level helpers that deal with hashing, text,
 * paths, files and threads. Most tests walk a table of inputs and expected outputs, and error
 * messages are compared literally, so rewording one breaks a test. The file tests work on real
 * files in a scratch folder of their own, where counting the entries reveals a temporary left
 * behind. The threading tests make jobs wait for each other or race on one target, so a lack of
 * concurrency or a torn result becomes visible.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/atomic_file.h"
#include "core/blocking_pool.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/poisonable_mutex.h"
#include "core/siphash.h"
#include "core/utf8.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

// SipHash takes in eight bytes at a time and puts the length into its last block. The inputs cover
// no data, a partial word of 1 or 3 bytes, and 64 bytes, which is eight whole words.
TEST(SipHash13, KnownVectors) {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"a", "407448d2b89b1813"},
      {"abc", "c03bc3a0042630f2"},
      {bytes, "75e05fd5bbc870c6"},
      {"", "d1fba762150c532c"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex16(siphash13(c.input)), c.hex) << c.input.size();
}

TEST(SipHash13, StreamingEqualsOneShotForEverySplit) {
  std::string bytes;
  // The product passes 255 and wraps, so bytes above 127 occur too and a sign extension mistake
  // would change the hash.
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 7));
  // A split that is not a multiple of 8 leaves a partial word to carry over: at 3, the second
  // write must first complete it with 5 bytes. Splits 0 and 64 include an empty write.
  for (size_t split = 0; split <= bytes.size(); ++split) {
    SipHasher13 h;
    h.write(std::string_view(bytes).substr(0, split));
    h.write(std::string_view(bytes).substr(split));
    EXPECT_EQ(h.finish(), siphash13(bytes)) << split;
  }
}

// The text is the shortest that reads back as the same float. Widening 0.1f to a double and
// printing that would give 0.10000000149011612 instead.
TEST(Json, F32IsShortestRoundTrip) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {1.0f, "1.0"}, {-0.35f, "-0.35"}, {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) EXPECT_EQ(to_compact(json_f32(c.v)), c.text);
  // JSON has no notation for NaN, so it becomes null.
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(Json, CompactKeepsInsertionOrder) {
  Json j;
  j["z"] = 1;
  j["a"] = 2;
  EXPECT_EQ(to_compact(j), R"({"z":1,"a":2})");
}

// A cut sequence whose bytes so far are valid counts as one error. C0 can never start a sequence
// and A0 may not follow ED, so in those inputs each byte is replaced on its own.
TEST(Paths, LossyUtf8ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"日本", "日本"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two replacements
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(Utf8, StrictSequencesOnly) {
  struct Case {
    const char* what;
    std::string bytes;
    // 0 means that no valid sequence starts there. It says nothing about later bytes: \"valid then
    // invalid\" has 1 here although the whole string is refused.
    size_t first;  // length of the sequence at byte 0
    bool valid;
  } cases[] = {
      {"ascii", "a", 1, true},
      {"two bytes", "\xC3\xA9", 2, true},
      {"three bytes", "\xE6\x97\xA5", 3, true},
      {"four bytes", "\xF0\x9F\x93\xB7", 4, true},
      {"last scalar", "\xF4\x8F\xBF\xBF", 4, true},
      {"before the surrogates", "\xED\x9F\xBF", 3, true},
      {"after the surrogates", "\xEE\x80\x80", 3, true},
      {"stray continuation", "\x80", 0, false},
      {"0xFF", "\xFF", 0, false},
      {"overlong two", "\xC0\xAF", 0, false},
      {"overlong three", "\xE0\x80\xAF", 0, false},
      {"overlong four", "\xF0\x80\x80\xAF", 0, false},
      {"surrogate", "\xED\xA0\x80", 0, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, false},
      {"lead F5", "\xF5\x80\x80\x80", 0, false},
      {"cut by the end", "\xE6\x97", 0, false},
      {"bad continuation", "\xE6\x41\xA5", 0, false},
      {"valid then invalid", "a\xC3\xA9\xFF", 1, false},
      {"empty", "", 0, true},
  };
  for (const auto& c : cases) {
    // The empty string has no byte 0 to ask about, so it is checked only as a whole.
    if (!c.bytes.empty()) {
      EXPECT_EQ(utf8::sequence_length(c.bytes, 0), c.first) << c.what;
    }
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.what;
    // Ties the two functions together: the lossy conversion returns its input unchanged exactly
    // when the input is valid.
    EXPECT_EQ(lossy_utf8(c.bytes) == c.bytes, c.valid) << c.what;
  }
}

TEST(Utf8, AppendedCodePointsReadBackWhole) {
  // The values sit on both sides of each change in length (7F/80, 7FF/800, FFFF/10000) and of the
  // surrogate range, which has no UTF-8 form.
  for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    utf8::append_code_point(out, cp);
    EXPECT_EQ(utf8::sequence_length(out, 0), out.size()) << cp;
    EXPECT_EQ(out.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << cp;
  }
  std::string e_acute;
  // E9 is 00011 101001 in binary; with the lead bits 110 and 10 this gives C3 A9. The loop above
  // checks lengths and validity, not the encoded value.
  utf8::append_code_point(e_acute, 0xE9);
  EXPECT_EQ(e_acute, "\xC3\xA9");
}

TEST(Paths, NulByteRefusedAndExtensionLowercased) {
  // The length 4 is given explicitly because the constructor from a plain literal would stop at
  // the NUL. System calls would stop there too and open /a instead.
  EXPECT_FALSE(path_from_arg(std::string("/a\0b", 4)).has_value());
  EXPECT_EQ(path_from_arg("/a/b.jpg").value(), fs::path("/a/b.jpg"));
  // Relative paths would be taken against the working folder: refused with
  // one text, whatever their form.
  for (std::string_view rel : {"rel/x.jpg", "x.jpg", ".", "..", "./a", "../a", "", "~/a"}) {
    auto p = path_from_arg(rel);
    ASSERT_FALSE(p.has_value()) << rel;
    EXPECT_EQ(p.error(), "path is not absolute") << rel;
  }
  EXPECT_EQ(lowercase_extension("/x/IMG.NEF"), "nef");
  EXPECT_EQ(lowercase_extension("/x/noext"), "");
  // A leading dot starts a hidden name, not an extension.
  EXPECT_EQ(lowercase_extension("/x/.hidden"), "");
}

TEST(OsError, CLocaleTextWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(with_os_error("読めません", EACCES), "読めません: Permission denied (os error 13)");
}

TEST(AtomicFile, ReplacesKeepingModeAndLeavesNoTemporary) {
  testing::ScratchDir dir;
  fs::path target = dir.path / "record.json";
  ASSERT_TRUE(write_file_atomic(target, "one").has_value());
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(write_file_atomic(target, "two").has_value());
  EXPECT_EQ(read_file(target).value(), "two");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // An atomic write puts a new file in place of the old one, so 0600 survives only if the mode is
  // carried over. The mask removes the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry: a leftover temporary would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, SetsModificationTimeToTheNanosecond) {
  testing::ScratchDir dir;
  fs::path target = dir.path / "a.jpg";
  AtomicWriteOptions opts;
  opts.mtime = timespec{1600000000, 123456789};
  ASSERT_TRUE(write_file_atomic(target, "x", opts).has_value());
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// The parent folder is missing and is not created; the caller gets the plain system error.
TEST(AtomicFile, FailureLeavesTargetUntouched) {
  testing::ScratchDir dir;
  fs::path target = dir.path / "missing-folder" / "x.json";
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read_file(dir.path / "nope").has_value());
}

TEST(AtomicFile, ReadsBackWhatWasWrittenAtEverySize) {
  testing::ScratchDir dir;
  // Covers an empty file, a single byte, both sides of 64 KiB and a size that is no multiple of
  // it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    std::string body(size, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a dropped or
    // doubled byte shows up in the comparison.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + 7);
    fs::path target = dir.path / ("f" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(target, body).has_value());
    EXPECT_EQ(read_file(target).value(), body) << size;
  }
}

TEST(AtomicFile, ReadRefusesWhatIsNotARegularFile) {
  testing::ScratchDir dir;
  // Opening a pipe for reading normally blocks until a writer appears. None does here, so
  // read_file must refuse it without waiting.
  fs::path fifo = dir.path / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {
      {fifo, "Invalid argument (os error 22)"},
      {dir.path, "Is a directory (os error 21)"},
      {dir.path / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = read_file(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(AtomicFile, ConcurrentWritersNeverTearTheFile) {
  testing::ScratchDir dir;
  fs::path target = dir.path / "r.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each writer fills the file with its own letter, so a mix of two writes would contain more
      // than one letter, which find_first_not_of detects below.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, body, AtomicWriteOptions{.flush = false, .mtime = {}, .temp_extension = "tmp"}).has_value());
    });
  for (auto& t : threads) t.join();
  std::string got = read_file(target).value();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Poisonable, ThrowingHolderPoisonsTheLock) {
  Poisonable<int> p(1);
  ASSERT_TRUE(p.lock().has_value());
  try {
    // The guard lives inside the try block, so the exception destroys it during unwinding, and
    // that poisons the lock. The plain lock and release above did not.
    auto g = p.lock();
    **g = 2;
    throw std::runtime_error("boom");
  } catch (...) {
  }
  auto again = p.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Poisoning does not undo the write: the 2 stored before the exception is still there for a
  // caller that chooses to ignore it.
  EXPECT_EQ(*p.lock_ignoring_poison(), 2);
}

TEST(BlockingPool, RunsManyBlockingJobsAtOnce) {
  // 64 jobs that all wait for each other only finish if each gets a thread.
  constexpr int kJobs = 64;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, done = 0;
  for (int i = 0; i < kJobs; ++i)
    spawn_blocking([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived == kJobs; });
      ++done;
      cv.notify_all();
    });
  std::unique_lock lock(m);
  // The jobs use locals of this test, so it waits until done reaches 64. The time limit turns a
  // pool with too few threads into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kJobs; }));
}

TEST(Parallel, VisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> seen(10000);
  // The counters are atomic because the body may run on several threads. They are read right after
  // the call, so it must not return before the last index is done; a value other than 1 means a
  // skipped or repeated index.
  parallel_for_index(seen.size(), [&](size_t i) { seen[i]++; });
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

}  // namespace
}  // namespace tarvilo
