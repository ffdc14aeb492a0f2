// Renames that must never replace anything, on volumes that take the
// RENAME_NOREPLACE flag and on volumes that refuse it (NFS, FUSE) or have no
// hard links (FAT, exFAT), stood for by the file-call shim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/no_replace_rename.h"
#include "tests/support/file_call_shim.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::FileCallQuirks;
using testing::folder_names;
using testing::read_bytes;
using testing::ScopedFileCallQuirks;
using testing::ScratchDir;
using testing::write_bytes;

struct Volume {
  const char* name;
  FileCallQuirks quirks;
};

// EINVAL and ENOSYS are two ways for the flagged rename to be refused, and both must end in the
// same results as the local entry. The last entry also fails link() with EPERM, so a hard link
// cannot be the way round there.
const Volume kVolumes[] = {
    {"local", {}},
    {"flag refused (NFS, FUSE)", {.rename_flags_errno = EINVAL}},
    {"call missing", {.rename_flags_errno = ENOSYS}},
    {"flag refused, no hard links", {.rename_flags_errno = EINVAL, .link_errno = EPERM}},
};

enum class Kind { File, Folder };

// A folder gets its content through one file inside it, so content_of can tell afterwards whether
// the whole tree moved or stayed.
void make(const fs::path& p, Kind kind, const char* content) {
  if (kind == Kind::File) {
    write_bytes(p, content);
  } else {
    write_bytes(p / "inside.json", content);
  }
}

// symlink_status looks at the name itself, so a link is not taken for the folder it may point to.
std::string content_of(const fs::path& p) {
  return fs::is_directory(fs::symlink_status(p)) ? read_bytes(p / "inside.json") : read_bytes(p);
}

TEST(NoReplaceRename, MovesToAFreeNameAndNeverReplacesATakenOne) {
  struct Case {
    const char* name;
    Kind from;
    // What already has the new name: nothing, a file, a folder with a file,
    // an empty folder, a link to nowhere.
    enum { Nothing, File, Folder, EmptyFolder, DanglingLink } taken;
  };
  const Case cases[] = {
      {"file to a free name", Kind::File, Case::Nothing},
      {"folder to a free name", Kind::Folder, Case::Nothing},
      {"file onto a file", Kind::File, Case::File},
      {"file onto a folder", Kind::File, Case::Folder},
      {"folder onto a folder", Kind::Folder, Case::Folder},
      {"folder onto an empty folder", Kind::Folder, Case::EmptyFolder},
      {"folder onto a file", Kind::Folder, Case::File},
      {"file onto a dangling link", Kind::File, Case::DanglingLink},
  };
  // Four volumes times eight cases, each run in a new scratch folder, so no run sees what an
  // earlier one left.
  for (const Volume& volume : kVolumes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(volume.name) + ": " + c.name);
      ScratchDir dir;
      fs::path from = dir / "from", to = dir / "to";
      make(from, c.from, "moving");
      switch (c.taken) {
        case Case::Nothing: break;
        case Case::File: write_bytes(to, "there"); break;
        case Case::Folder: write_bytes(to / "inside.json", "there"); break;
        // A plain rename() of a folder silently takes the place of an empty folder, so this case
        // catches a fallback that relies on it.
        case Case::EmptyFolder: fs::create_directory(to); break;
        // A check that follows links would call this name free. The link itself holds the name and
        // must count as taken.
        case Case::DanglingLink: fs::create_symlink(dir / "nowhere", to); break;
      }
      int err;
      {
        // The quirks cover this one call only; the setup and the checks run outside their scope.
        ScopedFileCallQuirks quirks(volume.quirks);
        err = rename_no_replace(from, to);
      }
      if (c.taken == Case::Nothing) {
        EXPECT_EQ(err, 0);
        // An exact match of the folder's names shows that the old name is gone and that no
        // temporary was left behind.
        EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"to"}));
        EXPECT_EQ(content_of(to), "moving");
        continue;
      }
      // One answer for every kind of obstacle, even where a plain rename() would say EISDIR (file
      // onto folder) or ENOTDIR (folder onto file).
      EXPECT_EQ(err, EEXIST);
      // Both stay exactly as they were.
      EXPECT_EQ(content_of(from), "moving");
      // A dangling link and an empty folder have no content to read back, so these two are checked
      // by what they are.
      if (c.taken == Case::DanglingLink) {
        EXPECT_TRUE(fs::is_symlink(to));
      } else if (c.taken == Case::EmptyFolder) {
        EXPECT_TRUE(fs::is_directory(to));
        EXPECT_TRUE(fs::is_empty(to));
      } else {
        EXPECT_EQ(content_of(to), "there");
      }
    }
  }
}

TEST(NoReplaceRename, OtherFailuresAnswerTheirOwnError) {
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    ScratchDir dir;
    ScopedFileCallQuirks quirks(volume.quirks);
    // The source is missing on purpose: "from" is written only afterwards. ENOENT must come
    // through, not the errno with which the volume refused the flag.
    EXPECT_EQ(rename_no_replace(dir / "missing", dir / "to"), ENOENT);
    write_bytes(dir / "from", "x");
    EXPECT_EQ(rename_no_replace(dir / "from", dir / "no-such-folder" / "to"), ENOENT);
    EXPECT_EQ(read_bytes(dir / "from"), "x");
  }
}

TEST(NoReplaceRename, AFileKeepsItsPermissionsAndIsOneFileAfterTheLinkFallback) {
  ScratchDir dir;
  write_bytes(dir / "from", "x");
  ::chmod((dir / "from").c_str(), 0640);
  ScopedFileCallQuirks quirks({.rename_flags_errno = EINVAL});
  // The counter is read after the setup, so the difference holds only the changes made by the
  // move.
  long before = testing::changes_seen();
  ASSERT_EQ(rename_no_replace(dir / "from", dir / "to"), 0);
  // The flagged call was refused: the move took a link and an unlink.
  EXPECT_EQ(testing::changes_seen() - before, 2);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The link gives the file a second name and a count of 2; the unlink brings it back to 1.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(dir / "from"));
}

}  // namespace
}  // namespace tarvilo
