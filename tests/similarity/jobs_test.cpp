// Jobs and saved groups: ids, one job per window, cancel by the owning
// window only, claim once, the guard's release, window destruction, and the
// saved-groups files with their fingerprint rule.
#include <gtest/gtest.h>

#include "app/window_events.h"
#include "commands/update_guard.h"
#include "similarity/jobs.h"
#include "similarity/texts.h"
#include "similarity_test_util.h"
#include "tests/support/fake_shell.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;
using testing::SimilarityTest;

// Ids count up across the whole registry, not per window: main gets 1, compare 2. The two refused
// attempts use up no id, so the next accepted one gets 3.
TEST(SimilarityJobsRegistry, IdsPerWindowAndOneJobAtATime) {
  SimilarityJobs jobs;
  EXPECT_EQ(begin_similar_grouping(jobs, "main"), 1u);
  EXPECT_EQ(begin_similar_grouping(jobs, "compare"), 2u);
  auto again = begin_similar_grouping(jobs, "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), texts::kJobAlreadyRunning);
  {
    // The claim holds a guard that frees the window's slot when it goes out of scope. The inner
    // block therefore stands for the length of the run.
    auto claimed = claim_similar_job(jobs, "main", 1);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(begin_similar_grouping(jobs, "main")) << "a started job keeps the slot";
    auto twice = claim_similar_job(jobs, "main", 1);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), texts::kInvalidJobId);
  }
  // The run ended: the window may group again, with a new id.
  EXPECT_EQ(begin_similar_grouping(jobs, "main"), 3u);
}

// Three wrong claims: another window's id, a window without a job, and an id nobody was given.
// None of them may use up the job, so the right claim at the end still works.
TEST(SimilarityJobsRegistry, ClaimNeedsTheWindowsOwnUnstartedId) {
  SimilarityJobs jobs;
  const uint64_t main_id = *begin_similar_grouping(jobs, "main");
  const uint64_t other_id = *begin_similar_grouping(jobs, "compare");
  EXPECT_FALSE(claim_similar_job(jobs, "main", other_id));
  EXPECT_FALSE(claim_similar_job(jobs, "settings", main_id));
  EXPECT_FALSE(claim_similar_job(jobs, "main", 99));
  EXPECT_TRUE(claim_similar_job(jobs, "main", main_id));
}

TEST(SimilarityJobsRegistry, CancelTouchesOnlyTheCallersJob) {
  SimilarityJobs jobs;
  const uint64_t main_id = *begin_similar_grouping(jobs, "main");
  const uint64_t other_id = *begin_similar_grouping(jobs, "compare");
  // Cancelling reports success even when it hits nothing, be it another window's id or an unknown
  // one. The effect has to be read from the job's flag instead.
  EXPECT_TRUE(cancel_similar_grouping(jobs, "main", other_id));
  EXPECT_TRUE(cancel_similar_grouping(jobs, "main", 12345));
  auto other = claim_similar_job(jobs, "compare", other_id);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->cancel->load());
  EXPECT_TRUE(cancel_similar_grouping(jobs, "main", main_id));
  // A cancelled job that never started can still start; its run then ends at once.
  auto mine = claim_similar_job(jobs, "main", main_id);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->cancel->load());
}

TEST(SimilarityJobsRegistry, GuardRemovesOnlyItsOwnJob) {
  SimilarityJobs jobs;
  const uint64_t id = *begin_similar_grouping(jobs, "main");
  auto claimed = claim_similar_job(jobs, "main", id);
  ASSERT_TRUE(claimed);
  {
    // The inner block drops the lock before release() is called, since the guard has to reach the
    // same map to remove its job.
    auto g = jobs.jobs.lock();
    (**g)["main"] = SimilarityJob{new_cancel_flag(), 77, false};  // the window moved on
  }
  // The guard must compare ids, not just the window label: its own id is 1, the slot now holds 77,
  // so the newer job stays.
  claimed->guard.release();
  auto g = jobs.jobs.lock();
  EXPECT_EQ((**g).at("main").id, 77u);
}

// Dropping needs a matching window and id and a job that hasn't been claimed; each of the three
// calls checks one side of that rule.
TEST(SimilarityJobsRegistry, DroppingAfterARefusalKeepsRunningJobs) {
  SimilarityJobs jobs;
  const uint64_t id = *begin_similar_grouping(jobs, "main");
  drop_unstarted_job(jobs, "main", id + 7);
  EXPECT_FALSE(begin_similar_grouping(jobs, "main")) << "another id leaves the job";
  drop_unstarted_job(jobs, "main", id);
  EXPECT_TRUE(begin_similar_grouping(jobs, "main"));
  // The refused attempt above used no id, so the second accepted job has the number right after
  // the first.
  auto claimed = claim_similar_job(jobs, "main", id + 1);
  ASSERT_TRUE(claimed);
  drop_unstarted_job(jobs, "main", id + 1);
  EXPECT_FALSE(begin_similar_grouping(jobs, "main")) << "a started job stays";
}

TEST(SimilarityJobsRegistry, DestroyedWindowCancelsAndFreesItsSlot) {
  ManagedStates states;
  auto jobs = std::make_shared<SimilarityJobs>();
  // The registry is shared: the window event reaches it through the managed states, while the test
  // keeps its own pointer to inspect it afterwards.
  states.manage(jobs);
  const uint64_t id = *begin_similar_grouping(*jobs, "compare");
  auto claimed = claim_similar_job(*jobs, "compare", id);
  ASSERT_TRUE(claimed);
  auto other = begin_similar_grouping(*jobs, "main");
  ASSERT_TRUE(other);
  UpdateState updates;
  tarvilo::testing::FakeShell shell{{"main", "compare"}};
  on_window_event(updates, states, shell, "compare", WindowChange::Destroyed);
  // The claimed job and the registry share one flag, so a run in progress learns of the cancel
  // although its slot is already gone.
  EXPECT_TRUE(claimed->cancel->load());
  // The claim is still alive here, so the slot was freed by the window event and not by the guard.
  EXPECT_TRUE(begin_similar_grouping(*jobs, "compare")) << "the slot is free at once";
  auto main_job = claim_similar_job(*jobs, "main", *other);
  ASSERT_TRUE(main_job);
  EXPECT_FALSE(main_job->cancel->load()) << "another window's job is untouched";
}

TEST(GroupStateText, CompactRoundTripAndAlternativeForms) {
  // The quote in the fingerprint has to be escaped and the ä is not ASCII, so both must survive
  // writing and reading.
  const GroupState state{"fp\"1", {{"/a/1.jpg", "/a/2.jpg"}, {"/a/ä.jpg", "/a/b.jpg"}}};
  const std::string text = group_state_to_text(state);
  // No value in the state contains a space, so one found here could come just from formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("{\"fingerprint\":", 0), 0u);
  auto back = group_state_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->fingerprint, state.fingerprint);
  EXPECT_EQ(back->groups, state.groups);
  // The same state may also be written as an array of two, the fingerprint first and then the
  // groups.
  auto pair = group_state_from_text(R"(["fp", [["/x", "/y"]]])");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->groups, (Groups{{"/x", "/y"}}));
  EXPECT_TRUE(group_state_from_text(R"({"fingerprint":"f","groups":[],"extra":1})"));
  auto missing = group_state_from_text("{\"fingerprint\":\"f\"}");
  ASSERT_FALSE(missing);
  // The column is that of the closing brace, where the missing field becomes certain: 1 for the
  // opening brace, 13 for the quoted name, 1 for the colon, 3 for "f", then the brace as number
  // 19.
  EXPECT_EQ(missing.error(), "missing field `groups` at line 1 column 19");
  EXPECT_FALSE(group_state_from_text(R"({"fingerprint":"f","groups":[["/x",1]]})"));
  // A second value after the first is refused, even though the first is complete.
  EXPECT_FALSE(group_state_from_text(R"({"fingerprint":"f","groups":[]} {})"));
}

class SavedGroupsTest : public SimilarityTest {
 protected:
  fs::path current(bool recursive = false) const {
    return photos_ / "tarvilo" / (recursive ? "similar-groups-recursive.json" : "similar-groups.json");
  }
  fs::path legacy(bool recursive = false) const {
    return photos_ / "lenscradle" / (recursive ? "similar-groups-recursive.json" : "similar-groups.json");
  }
  const Groups groups_{{"/p/a.jpg", "/p/b.jpg"}};
};

TEST_F(SavedGroupsTest, SaveThenLoadWhileTheFingerprintMatches) {
  ASSERT_TRUE(save_similar_groups(photos_, false, "fp1", groups_));
  EXPECT_TRUE(fs::exists(current()));
  EXPECT_EQ(load_similar_groups(photos_, false, "fp1"), groups_);
  // Another fingerprint means the saved groups are outdated. That gives an empty list, not an
  // error, so the caller can simply group again.
  EXPECT_EQ(load_similar_groups(photos_, false, "fp2"), Groups{});
  EXPECT_EQ(load_similar_groups(photos_, true, "fp1"), Groups{}) << "the recursive file is another file";
  ASSERT_TRUE(save_similar_groups(photos_, true, "fp1", {{"/p/x", "/p/sub/y"}}));
  EXPECT_EQ(load_similar_groups(photos_, true, "fp1"), (Groups{{"/p/x", "/p/sub/y"}}));
  // Saving the recursive groups must leave the plain file as it was.
  EXPECT_EQ(load_similar_groups(photos_, false, "fp1"), groups_);
  // A temporary left behind by a save would carry another extension than .json.
  for (const auto& e : fs::directory_iterator(photos_ / "tarvilo"))
    EXPECT_EQ(e.path().extension(), ".json") << "no temporary left: " << e.path();
}

TEST_F(SavedGroupsTest, EmptyGroupsDeleteBothFiles) {
  EXPECT_TRUE(save_similar_groups(photos_, false, "fp", {}));
  EXPECT_FALSE(fs::exists(photos_ / "tarvilo")) << "nothing is created";
  fixtures::write_file(legacy(), {'{', '}'});
  ASSERT_TRUE(save_similar_groups(photos_, false, "fp", groups_));
  EXPECT_TRUE(fs::exists(current()));
  // The save above moved the old folder into place, so the old file is written again to have both
  // files present when the empty save deletes them.
  fixtures::write_file(legacy(), {'{', '}'});
  EXPECT_TRUE(save_similar_groups(photos_, false, "fp", {}));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(SavedGroupsTest, LegacyFolderMovedIntoPlaceOnSaveAndReadBefore) {
  const std::string text = R"({"fingerprint":"old","groups":[["/l/1","/l/2"]]})";
  fixtures::write_file(legacy(), {text.begin(), text.end()});
  // Loading reads the old folder where it lies; the move happens with the next save.
  EXPECT_EQ(load_similar_groups(photos_, false, "old"), (Groups{{"/l/1", "/l/2"}}));
  // This saves the recursive file, yet the whole folder moves, so the plain file saved under the
  // old name must still load at the end.
  ASSERT_TRUE(save_similar_groups(photos_, true, "new", groups_));
  EXPECT_FALSE(fs::exists(photos_ / "lenscradle"));
  EXPECT_TRUE(fs::exists(current(true)));
  EXPECT_EQ(load_similar_groups(photos_, false, "old"), (Groups{{"/l/1", "/l/2"}})) << "moved with its folder";
}

TEST_F(SavedGroupsTest, UnreadableOrMalformedFilesAreErrors) {
  // The text breaks off inside a field name. Broken content is an error with a position, unlike a
  // mismatched fingerprint, which gives an empty list.
  fixtures::write_file(current(), {'{', '"', 'f'});
  auto malformed = load_similar_groups(photos_, false, "fp");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().find(" at line 1 column"), std::string::npos) << malformed.error();
  fs::remove(current());
  // A folder in the file's place exists but can't be read as a file, so it must not be mistaken
  // for a missing one.
  fs::create_directories(current());  // a folder where the file should be
  EXPECT_FALSE(load_similar_groups(photos_, false, "fp"));
  EXPECT_EQ(load_similar_groups(photos_, true, "fp"), Groups{}) << "missing is no error";
}

TEST_F(SavedGroupsTest, SaveFailsWhenTheDataFolderCannotBeMade) {
  // A plain file takes the folder's name, so the folder can't be created. Unlike the hash cache,
  // where a failed write is ignored, saving groups reports it.
  fixtures::write_file(photos_ / "tarvilo", {'x'});
  EXPECT_FALSE(save_similar_groups(photos_, false, "fp", groups_));
}

}  // namespace
}  // namespace tarvilo::similarity
