/*
 * Runs the folder scanner on real temporary folders, after checking the name rules it rests on:
 * RAW extensions, stems and hidden folder names. TreeTest builds the shared photo tree and asks
 * for listings through the refresh task, which scans, sorts and fingerprints; the other scan tests
 * call scan_directory directly to look at stamps, cancelling and errors. Expected images are
 * written relative to the root and made absolute by under.
 */
#include "browse/scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "browse/browse.h"
#include "core/raw_kinds.h"
#include "deep_chain.h"
#include "photo_tree.h"
#include "tests/support/unprivileged.h"

namespace tarvilo::browse {
namespace {

using testing::under;

TEST(RawKinds, TheTwentyTwoExtensions) {
  for (const char* ext : {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "srw", "dng", "raf",
                          "orf", "rw2", "rwl", "pef", "ptx", "erf", "3fr", "fff", "x3f", "dcr", "kdc"}) {
    EXPECT_TRUE(is_raw_extension(ext)) << ext;
  }
  // The match is exact and in lower case: "ne" and "nefx" rule out matching by prefix, and "NEF"
  // shows that the caller has to lower the text first. The path helpers below accept either case.
  for (const char* ext : {"NEF", "jpg", "tif", "", "ne", "nefx", "heic"}) EXPECT_FALSE(is_raw_extension(ext)) << ext;
  EXPECT_TRUE(is_nikon_raw_path("/a/b.NeF"));
  EXPECT_TRUE(is_nikon_raw_path("x.nrw"));
  EXPECT_FALSE(is_nikon_raw_path("x.cr2"));
  // Generic means RAW but not Nikon, so a .nef path is refused here although it is RAW.
  EXPECT_TRUE(is_generic_raw_path("/a/x.CR2"));
  EXPECT_FALSE(is_generic_raw_path("/a/x.nef"));
  EXPECT_FALSE(is_generic_raw_path("/a/x.jpg"));
}

// The last dot splits a name, and a leading dot does not count: "a.b.NEF" gives "NEF", while
// ".bashrc" has no extension and is all stem. "A.B.jpeg" lowers to the stem "a.b", the same as
// that of a.b.NEF, which is how the two pair up.
TEST(ScanNames, ExtensionsStemsAndFolderRule) {
  EXPECT_EQ(name_extension("a.b.NEF"), "NEF");
  EXPECT_EQ(name_extension(".bashrc"), "");
  EXPECT_EQ(name_extension("photo"), "");
  EXPECT_EQ(name_extension("photo."), "");
  EXPECT_EQ(lowercase_stem("A.B.jpeg"), "a.b");
  EXPECT_EQ(lowercase_stem(".bashrc"), ".bashrc");
  EXPECT_EQ(lowercase_stem("ÄB.jpg"), "Äb");  // only ASCII is lowered
  // A name that is not UTF-8 has no stem at all, rather than a repaired one.
  EXPECT_EQ(lowercase_stem("bad\xff.jpg"), std::nullopt);
  for (const char* ok : {"Tarvilo", "tarvilo2", "tarvilo.backup", "photos", "lenscradle.backupx"}) {
    EXPECT_TRUE(is_listed_folder_name(ok)) << ok;
  }
  // Refused are a leading dot, the two exact lower-case names, and those names followed by
  // ".backup_" with or without more text. "tarvilo.backup" above lacks the underscore and is
  // listed.
  for (const char* no : {".git", "tarvilo", "lenscradle", "tarvilo.backup_", "tarvilo.backup_2024", "lenscradle.backup_1"}) {
    EXPECT_FALSE(is_listed_folder_name(no)) << no;
  }
  for (const char* ext : {"jpeg", "webp", "tiff", "avif", "heic", "heif", "jpg", "png", "tif", "dng"}) {
    EXPECT_TRUE(is_supported_image_extension(ext)) << ext;
  }
  EXPECT_FALSE(is_supported_image_extension("gif"));
  EXPECT_FALSE(is_supported_image_extension("JPG"));  // callers lower first
}

// Members are set up in the order written, so dir must stay above root, which is built from it;
// the tree is made last, in the constructor body. Each test gets a fresh fixture, and so its own
// tree and cache.
struct TreeTest : ::testing::Test {
  testing::TempDir dir;
  std::string root = dir / "root";
  std::shared_ptr<TakenAtCache> cache = read_taken_at_cache(std::nullopt);
  TreeTest() { testing::make_photo_tree(root); }

  // The task's result has two layers, an error outside and an optional listing inside, and both
  // must be filled. EXPECT is used because ASSERT cannot return from a function with a value; on
  // failure an empty listing goes back and the caller's checks fail too.
  DirectoryListing list(SortKey key, SortDirection direction, bool recursive) {
    auto r = refresh_directory_task(ListingRequest{root, key, direction, recursive}, "", *cache);
    EXPECT_TRUE(r && *r) << (r ? "" : r.error());
    return r && *r ? **r : DirectoryListing{};
  }
};

// Links to folders are listed like folders, even the loop to the root, but the broken one is not.
// Asking for a recursive scan does not add deeper folders such as sub/deeper.
TEST_F(TreeTest, SubfoldersAreTheRootsVisibleChildrenOnly) {
  const auto expected = under(root, {"Tarvilo", "link_to_sub", "loop", "sub", "tarvilo.backup"});
  EXPECT_EQ(list(SortKey::FileName, SortDirection::Asc, false).subdirs, expected);
  EXPECT_EQ(list(SortKey::FileName, SortDirection::Asc, true).subdirs, expected);
}

struct OrderCase {
  SortKey key;
  SortDirection dir;
  bool recursive;
  std::vector<std::string> images;
};

TEST_F(TreeTest, EveryKeyAndDirectionWithAndWithoutSubfolders) {
  using enum SortKey;
  using enum SortDirection;
  // Each JPEG whose lower-case stem matches a RAW file in the same folder is left out:
  // img_0001.jpg gives way to IMG_0001.NEF and A.B.jpeg to a.b.NEF.
  const std::vector<std::string> flat_name{"IMG_0001.NEF", "IMG_0002.CR3", "IMG_0002.HEIC", "a.b.NEF", "link.jpg", "z.JPEG"};
  // link.jpg sorts by the time of its target, 1500, so it falls between 1000 and 2000.
  const std::vector<std::string> flat_mtime{"IMG_0002.HEIC", "IMG_0001.NEF", "link.jpg", "IMG_0002.CR3", "a.b.NEF", "z.JPEG"};
  // HEIC and a.b.NEF have no date and sort by their modification time.
  const std::vector<std::string> flat_taken{"IMG_0002.HEIC", "a.b.NEF", "link.jpg", "IMG_0002.CR3", "z.JPEG", "IMG_0001.NEF"};
  // Plain reversal is right only for the flat lists, where no two images share a name or a time.
  // The recursive lists have ties and an image without a time, so both directions are written out.
  auto reversed = [](std::vector<std::string> v) { std::reverse(v.begin(), v.end()); return v; };
  // In the recursive cases sub/IMG_0001.JPG leads by name because names are compared before
  // folders. The links to folders add no second copy of an image.
  const std::vector<OrderCase> cases{
      {FileName, Asc, false, flat_name},
      {FileName, Desc, false, reversed(flat_name)},
      {ModifiedAt, Asc, false, flat_mtime},
      {ModifiedAt, Desc, false, reversed(flat_mtime)},
      {TakenAt, Asc, false, flat_taken},
      {TakenAt, Desc, false, reversed(flat_taken)},
      {FileName, Asc, true,
       {"sub/IMG_0001.JPG", "IMG_0001.NEF", "IMG_0002.CR3", "IMG_0002.HEIC", "a.b.NEF", "sub/deeper/d.png",
        "link.jpg", "Tarvilo/t.jpg", "tarvilo.backup/u.png", "z.JPEG"}},
      {FileName, Desc, true,
       {"z.JPEG", "tarvilo.backup/u.png", "Tarvilo/t.jpg", "link.jpg", "sub/deeper/d.png", "a.b.NEF",
        "IMG_0002.HEIC", "IMG_0002.CR3", "IMG_0001.NEF", "sub/IMG_0001.JPG"}},
      // Equal times fall back to the name, ascending either way; t.jpg has
      // no time at all and comes last both ways.
      {ModifiedAt, Asc, true,
       {"sub/deeper/d.png", "IMG_0002.HEIC", "tarvilo.backup/u.png", "IMG_0001.NEF", "sub/IMG_0001.JPG", "link.jpg",
        "IMG_0002.CR3", "a.b.NEF", "z.JPEG", "Tarvilo/t.jpg"}},
      {ModifiedAt, Desc, true,
       {"z.JPEG", "a.b.NEF", "IMG_0002.CR3", "sub/IMG_0001.JPG", "link.jpg", "IMG_0001.NEF", "tarvilo.backup/u.png",
        "IMG_0002.HEIC", "sub/deeper/d.png", "Tarvilo/t.jpg"}},
      {TakenAt, Asc, true,
       {"sub/deeper/d.png", "IMG_0002.HEIC", "tarvilo.backup/u.png", "a.b.NEF", "sub/IMG_0001.JPG", "link.jpg",
        "IMG_0002.CR3", "z.JPEG", "IMG_0001.NEF", "Tarvilo/t.jpg"}},
      {TakenAt, Desc, true,
       {"IMG_0001.NEF", "z.JPEG", "IMG_0002.CR3", "sub/IMG_0001.JPG", "link.jpg", "a.b.NEF", "tarvilo.backup/u.png",
        "IMG_0002.HEIC", "sub/deeper/d.png", "Tarvilo/t.jpg"}},
  };
  std::string flat_fp, deep_fp;
  for (const OrderCase& c : cases) {
    const DirectoryListing l = list(c.key, c.dir, c.recursive);
    EXPECT_EQ(l.images, under(root, c.images)) << int(c.key) << " " << int(c.dir) << " " << c.recursive;
    EXPECT_EQ(l.dir, root);
    EXPECT_EQ(l.parent, dir.str());
    // The fingerprint depends on the scan only.
    std::string& fp = c.recursive ? deep_fp : flat_fp;
    // The first case of each depth sets the reference, and later sorts of the same depth must
    // match it.
    if (fp.empty()) fp = l.fingerprint;
    EXPECT_EQ(l.fingerprint, fp);
  }
  // Both depths report the same subfolders, so the extra images alone make the difference.
  EXPECT_NE(flat_fp, deep_fp);
}

TEST_F(TreeTest, ScanKeepsOneStampPerImage) {
  auto scan = scan_directory(root, true, new_cancel_flag());
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->stamps.size(), scan->images.size());
  for (const auto& s : scan->stamps) {
    ASSERT_TRUE(s.stamp) << s.path;
    // The file still has a stamp, only without a time, so an unusable date does not read as
    // unreadable metadata.
    if (s.path.ends_with("t.jpg")) {
      EXPECT_FALSE(s.stamp->modified);  // before 1970
    } else {
      EXPECT_TRUE(s.stamp->modified) << s.path;
    }
  }
}

// The flag is up before the scan starts, so the result must be an error and not an empty or
// partial listing.
TEST_F(TreeTest, RaisedFlagCancelsTheScan) {
  auto flag = new_cancel_flag();
  flag->store(true);
  auto scan = scan_directory(root, true, flag);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "フォルダ読み込みをキャンセルしました");
}

TEST(Scan, NotADirectory) {
  testing::TempDir dir;
  testing::write_bytes(dir / "file.jpg", {1});
  for (const std::string& p : {dir / "file.jpg", dir / "missing", std::string("")}) {
    auto scan = scan_directory(p, false, new_cancel_flag());
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "not a directory: " + p);
  }
}

TEST(Scan, UnreadableSubfolderFailsOnlyTheRecursiveScan) {
  RUN_UNPRIVILEGED_WHEN_ROOT();  // root reads every folder
  testing::TempDir dir;
  testing::write_bytes(dir / "locked/a.jpg", {1});
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  // The flat scan only names the locked folder and never has to open it.
  auto flat = scan_directory(dir.str(), false, new_cancel_flag());
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->subdirs, std::vector<std::string>{dir / "locked"});
  auto deep = scan_directory(dir.str(), true, new_cancel_flag());
  // Access is restored before the assertions, because a failed ASSERT leaves the test at once and
  // the folder would stay locked.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), dir / "locked" + ": Permission denied (os error 13)");
}

TEST(Scan, FolderThatCannotBeResolvedFailsOnlyTheRecursiveScan) {
  testing::TempDir dir;
  // Each level adds a slash and a 200-byte name, so 25 levels make 5025 bytes, beyond the 4096
  // that Linux accepts for a path.
  const testing::DeepChain chain(dir.path(), 25);
  ASSERT_EQ(chain.levels(), 25u);
  auto flat = scan_directory(dir.str(), false, new_cancel_flag());
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->subdirs, std::vector<std::string>{dir / chain.name()});
  auto deep = scan_directory(dir.str(), true, new_cancel_flag());
  ASSERT_FALSE(deep);
  // Some folder of the chain, then the system's text: no partial listing.
  EXPECT_TRUE(deep.error().starts_with(dir / chain.name() + "/")) << deep.error();
  EXPECT_TRUE(deep.error().ends_with(": File name too long (os error 36)")) << deep.error();
}

// The slash at the end must not double up in the children's paths.
TEST(Scan, RootGivenWithTrailingSlashListsItsChildren) {
  testing::TempDir dir;
  testing::write_bytes(dir / "a.jpg", {1});
  std::filesystem::create_directory(dir.path() / "s");
  auto scan = scan_directory(dir.str() + "/", false, new_cancel_flag());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->images.size(), 1u);
  EXPECT_EQ(scan->images[0].path, dir.str() + "/a.jpg");
  EXPECT_EQ(scan->subdirs, std::vector<std::string>{dir.str() + "/s"});
}

}  // namespace
}  // namespace tarvilo::browse
