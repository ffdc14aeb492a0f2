/*
 * Checks the parts of a folder listing that work on values alone: the scan's fingerprint, the
 * parent of a path text, the image order, the JSON form and the sort arguments. The paths are made
 * up and no file is read. For the order tests, img builds entries and order sorts them and hands
 * back just the paths, so one comparison covers a whole result.
 */
#include "browse/listing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvilo::browse {
namespace {

// Fixed hashes pin how a scan is turned into bytes, not just that two scans differ.
TEST(ListingFingerprint, KnownValues) {
  EXPECT_EQ(listing_fingerprint({}, {}), "76be999e3e25b2a0");  // sixteen zero bytes
  std::vector<StampedPath> one{{"/p/a.jpg", FileStamp{10, FileTime{1700000000, 5}}}};
  EXPECT_EQ(listing_fingerprint(one, {}), "52c81048bb59df26");
}

// Each variant starts again from base or its subfolders and differs in one thing, so an inequality
// can come from that change alone.
TEST(ListingFingerprint, ChangesWithEveryPartOfTheScan) {
  const std::vector<StampedPath> base{{"/p/a.jpg", FileStamp{10, FileTime{100, 5}}},
                                      {"/p/b.jpg", FileStamp{20, std::nullopt}}};
  const std::vector<std::string> subdirs{"/p/x"};
  const std::string fp = listing_fingerprint(base, subdirs);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp, listing_fingerprint(base, subdirs));

  auto changed = base;
  changed[0].stamp->modified->nanoseconds = 6;
  EXPECT_NE(fp, listing_fingerprint(changed, subdirs));
  changed = base;
  changed[1].stamp->size = 21;
  EXPECT_NE(fp, listing_fingerprint(changed, subdirs));
  changed = base;
  // In base this path has a stamp without a time; having no stamp at all must hash differently.
  changed[1].stamp.reset();  // metadata became unreadable
  EXPECT_NE(fp, listing_fingerprint(changed, subdirs));
  changed = base;
  changed.pop_back();
  EXPECT_NE(fp, listing_fingerprint(changed, subdirs));
  EXPECT_NE(fp, listing_fingerprint(base, {}));
  EXPECT_NE(fp, listing_fingerprint(base, {"/p/y"}));
}

// Only the text counts. Trailing and doubled slashes and "." parts past a relative start are
// dropped, then the last name is cut: "/a/./b" is read as "/a/b" and gives "/a". ".." is a plain
// name here, so "a/.." gives "a".
TEST(ParentText, Table) {
  struct Case {
    const char* dir;
    std::optional<std::string> parent;
  } cases[] = {
      {"/", std::nullopt},        {"/Users", "/"},         {"photos", std::nullopt}, {"/a/b", "/a"},
      {"/a/b/", "/a"},            {"a/b", "a"},            {"/a//b", "/a"},          {"", std::nullopt},
      {"/a/b/.", "/a"},           {"/.", std::nullopt},    {"/./", std::nullopt},    {"/a/./b", "/a"},
      {"a/./b", "a"},             {"/./a", "/"},           {"./a", "."},             {"./.", std::nullopt},
      {".", std::nullopt},        {"/..", "/"},            {"a/..", "a"},            {"/a/.b", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_text(c.dir), c.parent) << c.dir;
}

ImageEntry img(std::string path, std::optional<int64_t> modified = std::nullopt,
               std::optional<int64_t> taken = std::nullopt) {
  ImageEntry e;
  // The name must be read before path is moved from. Without a slash, npos + 1 wraps to 0 and the
  // whole text is the name.
  e.name = path.substr(path.rfind('/') + 1);
  e.path = std::move(path);
  e.modified = modified;
  e.taken_at = taken;
  return e;
}

// Takes the images by value, so each call sorts its own copy from the same starting order.
std::vector<std::string> order(std::vector<ImageEntry> images, SortKey key, SortDirection dir) {
  sort_images(images, key, dir);
  std::vector<std::string> out;
  for (auto& e : images) out.push_back(e.path);
  return out;
}

TEST(CompareImages, OrdersByKeyWithMissingValuesLastAndStableTieBreaks) {
  const std::vector<ImageEntry> images{
      img("/r/b.jpg", 300, 10),         img("/r/sub/b.jpg", 100),  // no capture time: its mtime serves
      img("/r/a.jpg", std::nullopt),    img("/r/C.jpg", 200, 20),
      img("/r/sub/a.jpg", 200, 10),
  };
  using enum SortKey;
  using enum SortDirection;
  // Names compare by byte, so the capital in C.jpg puts it ahead of a.jpg.
  EXPECT_EQ(order(images, FileName, Asc),
            (std::vector<std::string>{"/r/C.jpg", "/r/a.jpg", "/r/sub/a.jpg", "/r/b.jpg", "/r/sub/b.jpg"}));
  // Same names in two folders stay in ascending path order when reversed.
  EXPECT_EQ(order(images, FileName, Desc),
            (std::vector<std::string>{"/r/b.jpg", "/r/sub/b.jpg", "/r/a.jpg", "/r/sub/a.jpg", "/r/C.jpg"}));
  EXPECT_EQ(order(images, ModifiedAt, Asc),
            (std::vector<std::string>{"/r/sub/b.jpg", "/r/C.jpg", "/r/sub/a.jpg", "/r/b.jpg", "/r/a.jpg"}));
  EXPECT_EQ(order(images, ModifiedAt, Desc),
            (std::vector<std::string>{"/r/b.jpg", "/r/C.jpg", "/r/sub/a.jpg", "/r/sub/b.jpg", "/r/a.jpg"}));
  // Equal capture times fall back to the name, ascending in both directions.
  EXPECT_EQ(order(images, TakenAt, Asc),
            (std::vector<std::string>{"/r/sub/a.jpg", "/r/b.jpg", "/r/C.jpg", "/r/sub/b.jpg", "/r/a.jpg"}));
  // /r/sub/b.jpg ranks by its mtime of 100, above the capture time 20 of C.jpg. The two at 10 go
  // by name, and /r/a.jpg has neither time, so it stays last.
  EXPECT_EQ(order(images, TakenAt, Desc),
            (std::vector<std::string>{"/r/sub/b.jpg", "/r/C.jpg", "/r/sub/a.jpg", "/r/b.jpg", "/r/a.jpg"}));
}

// Sorting needs an order where nothing precedes itself and exactly one of two different images
// comes first. Image b has no times, so missing against present is tried both ways.
TEST(CompareImages, IsAStrictOrder) {
  const ImageEntry a = img("/r/a.jpg", 1), b = img("/r/b.jpg");
  for (SortKey k : {SortKey::FileName, SortKey::ModifiedAt, SortKey::TakenAt}) {
    for (SortDirection d : {SortDirection::Asc, SortDirection::Desc}) {
      EXPECT_FALSE(compare_images(k, d, a, a));
      EXPECT_NE(compare_images(k, d, a, b), compare_images(k, d, b, a));
    }
  }
}

TEST(ListingJson, KeysInOrder) {
  DirectoryListing l{"/r", "/", {"/r/s"}, {"/r/a.jpg"}, "0123456789abcdef"};
  EXPECT_EQ(listing_to_json(l).dump(),
            R"({"dir":"/r","parent":"/","subdirs":["/r/s"],"images":["/r/a.jpg"],"fingerprint":"0123456789abcdef"})");
  l.parent.reset();
  EXPECT_EQ(listing_to_json(l)["parent"], nullptr);
}

TEST(SortArguments, OnlyTheListedTexts) {
  EXPECT_EQ(sort_key_from_text("takenAt"), SortKey::TakenAt);
  EXPECT_EQ(sort_key_from_text("TakenAt"), std::nullopt);
  EXPECT_EQ(sort_direction_from_text("desc"), SortDirection::Desc);
  EXPECT_EQ(sort_direction_from_text("descending"), std::nullopt);
}

}  // namespace
}  // namespace tarvilo::browse
