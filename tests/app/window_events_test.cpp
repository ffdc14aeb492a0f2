/*
 * Checks the clean-up that on_window_event does once a window is destroyed. The window's update
 * jobs are dropped, its scan and grouping are cancelled through their flags and taken out of the
 * registries, and for main the preparation is ended and update-unlock is sent. Each test fills its
 * own UpdateState and ManagedStates, calls destroy, and then reads the flags, the registries and
 * the shell's events.
 */
#include <gtest/gtest.h>

#include "commands/states.h"
#include "commands/update_guard.h"
#include "app/window_events.h"
#include "tests/support/fake_shell.h"

namespace tarvilo {
namespace {

struct WindowEventsTest : ::testing::Test {
  testing::FakeShell shell{{"main", "compare", "settings"}};
  UpdateState updates;
  ManagedStates states;
  WindowEventsTest() {
    states.manage(std::make_shared<ScanJobs>());
    states.manage(std::make_shared<SimilarityJobs>());
  }
  // The label leaves the shell before the event, so the handler finds a window list without the
  // closing window.
  void destroy(const std::string& label) {
    shell.windows.erase(label);
    on_window_event(updates, states, shell, label, WindowChange::Destroyed);
  }
};

TEST_F(WindowEventsTest, ClosingCompareDropsItsUnfinishedJob) {
  ASSERT_TRUE(begin_update_job(updates, "compare"));
  EXPECT_EQ(try_begin_preparation(updates, shell, "main").error(), "UPDATE_BUSY");
  destroy("compare");
  EXPECT_TRUE(try_begin_preparation(updates, shell, "main"));
  EXPECT_TRUE(shell.events_named("update-unlock").empty());  // only "main" unlocks
}

TEST_F(WindowEventsTest, ClosingMainDuringSealedPreparationUnlocksTheRest) {
  ASSERT_TRUE(try_begin_preparation(updates, shell, "main"));
  ASSERT_TRUE(seal_preparation(updates, shell, "main", {"main", "compare", "settings"}));
  // Cancelling is accepted from main alone, so once main has gone no other window could end a
  // sealed preparation; the handler has to.
  destroy("main");
  auto unlocks = shell.events_named("update-unlock");
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks[0].target, "");
  auto f = updates.flags.lock();
  EXPECT_FALSE((*f)->preparing);
  EXPECT_FALSE((*f)->sealed);
}

TEST_F(WindowEventsTest, ClosingMainWithoutPreparationStillUnlocks) {
  destroy("main");
  EXPECT_EQ(shell.events_named("update-unlock").size(), 1u);
}

TEST_F(WindowEventsTest, ClosingCancelsTheWindowsScanAndGroupingOnly) {
  // The registries share these flags with the test, so a cancel can be seen here after the entry
  // has been erased.
  auto scan_compare = new_cancel_flag(), scan_main = new_cancel_flag();
  auto group_compare = new_cancel_flag(), group_main = new_cancel_flag();
  (**states.get<ScanJobs>().jobs.lock())["compare"] = scan_compare;
  (**states.get<ScanJobs>().jobs.lock())["main"] = scan_main;
  (**states.get<SimilarityJobs>().jobs.lock())["compare"] = SimilarityJob{group_compare, 7};
  (**states.get<SimilarityJobs>().jobs.lock())["main"] = SimilarityJob{group_main, 8};
  destroy("compare");
  EXPECT_TRUE(scan_compare->load());
  EXPECT_TRUE(group_compare->load());
  EXPECT_FALSE(scan_main->load());
  EXPECT_FALSE(group_main->load());
  EXPECT_EQ((*states.get<ScanJobs>().jobs.lock())->count("compare"), 0u);
  EXPECT_EQ((*states.get<SimilarityJobs>().jobs.lock())->count("compare"), 0u);
}

TEST_F(WindowEventsTest, WindowWithNothingRunningAndOtherEventsChangeNothing) {
  ASSERT_TRUE(begin_update_job(updates, "settings"));
  // Any change other than Destroyed must leave the job in place, which the busy answer shows.
  on_window_event(updates, states, shell, "settings", WindowChange::Other);
  EXPECT_EQ(try_begin_preparation(updates, shell, "main").error(), "UPDATE_BUSY");
  destroy("compare");
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(WindowEventsTest, BrokenLocksAndMissingRegistriesAreSkipped) {
  auto scan = new_cancel_flag();
  (**states.get<ScanJobs>().jobs.lock())["main"] = scan;
  // The grouping registry and the update flags are both broken, so the scan and the unlock must
  // get by without them.
  states.get<SimilarityJobs>().jobs.lock_ignoring_poison().poison();
  updates.flags.lock_ignoring_poison().poison();
  destroy("main");
  EXPECT_TRUE(scan->load());  // the later steps still ran
  EXPECT_EQ(shell.events_named("update-unlock").size(), 1u);

  ManagedStates empty;
  // Neither registry is managed here; it is enough that the call returns without throwing.
  on_window_event(updates, empty, shell, "compare", WindowChange::Destroyed);
}

TEST_F(WindowEventsTest, BrokenScanRegistryStillStopsTheWindowsScan) {
  auto scan = new_cancel_flag();
  (**states.get<ScanJobs>().jobs.lock())["compare"] = scan;
  states.get<ScanJobs>().jobs.lock_ignoring_poison().poison();
  destroy("compare");
  EXPECT_TRUE(scan->load());  // a scan nobody waits for must not run on
  // A broken lock on the scan registry is passed over, so the entry goes as well and not just the
  // flag.
  EXPECT_EQ(states.get<ScanJobs>().jobs.lock_ignoring_poison()->count("compare"), 0u);
}

TEST_F(WindowEventsTest, ReusedLabelStartsEmpty) {
  ASSERT_TRUE(begin_update_job(updates, "compare"));
  destroy("compare");
  // Zero means that the key itself is gone, so a new window with the same label inherits no job.
  EXPECT_EQ((*updates.flags.lock())->update_jobs.count("compare"), 0u);
}

}  // namespace
}  // namespace tarvilo
