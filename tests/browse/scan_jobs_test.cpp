/*
 * Exercises the registry that maps a window's name to the cancel flag of its current scan.
 * Registering raises the flag of that window's older scan and returns the new flag with a guard,
 * whose release removes the entry only while it still belongs to that scan.
 */
#include "browse/scan_jobs.h"

#include <gtest/gtest.h>

namespace tarvilo::browse {
namespace {

TEST(ScanJobs, NewerScanOfAWindowRaisesTheOlderAndKeepsItsEntry) {
  ScanJobs jobs;
  auto first = register_scan_job(jobs, "main");
  ASSERT_TRUE(first);
  auto second = register_scan_job(jobs, "main");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->flag->load());
  EXPECT_FALSE(second->flag->load());
  first->guard.release();  // not its entry any more
  EXPECT_EQ((*jobs.jobs.lock())->at("main"), second->flag);
  second->guard.release();
  EXPECT_TRUE((*jobs.jobs.lock())->empty());
}

TEST(ScanJobs, CancellingAWindowRemovesAndRaisesOnlyItsEntry) {
  ScanJobs jobs;
  auto main_scan = register_scan_job(jobs, "main");
  auto compare_scan = register_scan_job(jobs, "compare");
  cancel_window_scan(jobs, "compare");
  cancel_window_scan(jobs, "settings");  // never scanned: nothing happens
  EXPECT_TRUE(compare_scan->flag->load());
  EXPECT_FALSE(main_scan->flag->load());
  EXPECT_EQ((*jobs.jobs.lock())->size(), 1u);
  compare_scan->guard.release();  // its entry is gone already; main's stays
  EXPECT_EQ((*jobs.jobs.lock())->count("main"), 1u);
}

TEST(ScanJobs, BrokenRegistryRefusesNewScansButStillCancels) {
  ScanJobs jobs;
  auto scan = register_scan_job(jobs, "main");
  // From here a normal lock reports an error, so no new scan can register. Cancelling has to get
  // past that, or a scan already running could not be stopped.
  jobs.jobs.lock_ignoring_poison().poison();
  auto refused = register_scan_job(jobs, "compare");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
  cancel_window_scan(jobs, "main");
  EXPECT_TRUE(scan->flag->load());
}

}  // namespace
}  // namespace tarvilo::browse
