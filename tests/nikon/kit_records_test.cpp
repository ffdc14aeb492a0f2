// The stand-in kit called directly: every record is checked before use, so a
// caller's layout fault answers an error code and leaves memory alone.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nikon_test_util.h"
#include "nkfl.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using namespace nkfl;

struct Kit : ::testing::Test {
  testing::ScratchDir dir{"tarvilo-kit-"};
  // Must stay below dir: members are initialised in declaration order, and this one writes its
  // file inside that folder.
  fs::path nef = testing::write_nikon_raw(dir / "a.nef", {.width = 64, .height = 48});
  Entry entry = nullptr;
  uint64_t session = 0;

  void SetUp() override {
    void* lib = dlopen((testing::real_sdk_dir() / "SdkRunner.app/Contents/Frameworks/libImgSDK.so").c_str(),
                       RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    entry = reinterpret_cast<Entry>(dlsym(lib, kEntryName));
    ASSERT_NE(entry, nullptr);
    auto libp = zeroed<LibraryParam>();
    libp.version = kInterfaceVersion;
    std::strcpy(libp.work_file, "/tmp/work");
    ASSERT_EQ(entry(kOpenLibrary, &libp), 0u);
    auto s = zeroed<SessionParam>();
    s.source_kind = kSourceFile;
    s.path = nef.c_str();
    ASSERT_EQ(entry(kOpenSession, &s), 0u);
    session = s.session;
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, so entry is still null if the
    // library or its symbol was not found.
    if (!entry) return;
    auto s = zeroed<SessionParam>();
    s.session = session;
    entry(kCloseSession, &s);
    entry(kCloseLibrary, nullptr);
  }
};

TEST(KitLibrary, ExportsOnlyTheEntryPoint) {
  const std::string lib = (testing::real_sdk_dir() / "SdkRunner.app/Contents/Frameworks/libImgSDK.so").string();
  testing::ProcessResult r = testing::run_process("/usr/bin/nm", {"-D", "--defined-only", lib});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  // The name follows the last space: "0000000000001139 T Nkfl_Entry" gives "Nkfl_Entry". A line
  // without a space is kept whole, since npos + 1 wraps to 0.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(names, std::vector<std::string>{"Nkfl_Entry"});
}

TEST_F(Kit, WrongSizesAndNullRecordsAreRefused) {
  auto info = zeroed<ImageInfoParam>();
  info.session = session;
  info.size = 64;
  EXPECT_NE(entry(kGetImageInfo, &info), 0u);
  // The picture is 64 wide, so a width still at 0 shows that the record was not filled in.
  EXPECT_EQ(info.width, 0u) << "nothing written into a record of the wrong size";
  EXPECT_NE(entry(kGetImageInfo, nullptr), 0u);
  EXPECT_NE(entry(kCloseLibrary, &info), 0u) << "CloseLibrary takes no record";
  EXPECT_NE(entry(999, &info), 0u);

  auto dev = zeroed<RawDevelopmentParam>();
  dev.session = session;
  dev.id = kParamWhiteBalance;
  EXPECT_NE(entry(kRawDevelopment, &dev), 0u) << "no value record";
  auto small = zeroed<NoiseReduction>();  // 16 bytes where WBAdj needs 48
  dev.value = &small;
  EXPECT_NE(entry(kRawDevelopment, &dev), 0u);
  dev.id = 12345;
  EXPECT_NE(entry(kRawDevelopment, &dev), 0u);

  auto other = zeroed<RawDevelopmentInfo>();
  other.session = session + 1;
  EXPECT_NE(entry(kGetRawDevelopmentInfo, &other), 0u);

  auto profile = zeroed<OutputProfileParam>();
  profile.session = session;
  std::memset(profile.path, 'a', sizeof profile.path);  // no terminating NUL
  EXPECT_NE(entry(kSetOutputProfile, &profile), 0u);
}

TEST_F(Kit, ImageDataChecksRectangleAndBuffer) {
  auto info = zeroed<ImageInfoParam>();
  info.session = session;
  ASSERT_EQ(entry(kGetImageInfo, &info), 0u);
  ASSERT_EQ(info.width, 64u);
  ASSERT_EQ(info.height, 48u);
  const size_t need = 64 * 48 * 3;
  // The image takes 9216 bytes; the 16 extra ones keep the 0xAB pattern unless a write runs past
  // its end.
  std::vector<uint8_t> buffer(need + 16, 0xAB);
  auto data = zeroed<ImageParam>();
  data.session = session;
  data.buffer = buffer.data();
  // Height is the third number and width the fourth. Each row differs in one value from the
  // accepted {0, 0, 48, 64} with 9216 bytes: width 63, height 49, a first number of 1, or 9215
  // bytes.
  struct Case {
    Rect16 rect;
    uint64_t size;
  } bad[] = {{{0, 0, 48, 63}, need}, {{0, 0, 49, 64}, need}, {{1, 0, 48, 64}, need}, {{0, 0, 48, 64}, need - 1}};
  for (const auto& c : bad) {
    data.rect = c.rect;
    data.buffer_size = c.size;
    EXPECT_NE(entry(kGetImageData, &data), 0u);
    EXPECT_EQ(buffer[0], 0xAB);
  }
  data.rect = {0, 0, 48, 64};
  // The size works both ways: 9232 bytes are offered here, and the call puts the 9216 it used in
  // their place.
  data.buffer_size = buffer.size();
  ASSERT_EQ(entry(kGetImageData, &data), 0u);
  EXPECT_EQ(data.buffer_size, need);
  EXPECT_EQ(buffer[need], 0xAB) << "nothing written past the image";
  data.buffer = nullptr;
  EXPECT_NE(entry(kGetImageData, &data), 0u);
}

TEST_F(Kit, SetImageInfoRefusesImpossibleSizesAndDepths) {
  auto info = zeroed<ImageInfoParam>();
  info.session = session;
  ASSERT_EQ(entry(kGetImageInfo, &info), 0u);
  for (auto [w, h, depth] : {std::tuple{0, 10, 1}, {10, 0, 1}, {70000, 10, 1}, {10, 10, 3}, {10, 10, 0}}) {
    // A fresh copy per row keeps the other fields as the kit reported them, so one row's bad value
    // cannot reach the next.
    auto r = info;
    r.width = uint64_t(w), r.height = uint64_t(h), r.depth = uint64_t(depth);
    EXPECT_NE(entry(kSetImageInfo, &r), 0u) << w << "x" << h << " depth " << depth;
  }
}

TEST_F(Kit, PictureControlListRespectsAStatedCapacity) {
  auto list = zeroed<PictureControlList>();
  list.session = session;
  ASSERT_EQ(entry(kGetPictureControlList, &list), 0u);
  EXPECT_EQ(list.count, 36u);
  // Five slots with a stated capacity of four: the last must stay 0, which shows that count limits
  // the writing.
  std::vector<uint64_t> items(5, 0);
  list.items = items.data();
  list.count = 4;
  ASSERT_EQ(entry(kGetPictureControlList, &list), 0u);
  EXPECT_EQ(list.count, 4u);
  EXPECT_EQ(items, (std::vector<uint64_t>{1, 2, 3, 4, 0}));
}

}  // namespace
}  // namespace tarvilo
