/*
 * Checks how guarded file operations, update jobs of windows and the preparation of an update keep
 * each other out. A guard counts in in_flight and a job sits in its window's set; either one makes
 * try_begin_preparation answer UPDATE_BUSY. From idle the state goes to preparing and then to
 * sealed, and cancel_preparation leads back from both. Most tests go through the dispatcher and
 * share the state behind update_state(), while those that count ids from one or break the lock
 * build their own UpdateState.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app_commands.h"
#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "tests/support/fake_shell.h"

namespace tarvilo {
namespace {

// Expected error texts are compared as whole strings, so a change of wording in the guard has to
// be repeated here.
constexpr const char* kPreparing = "更新準備中のため操作できません";
constexpr const char* kMainOnly = "更新操作はメインウィンドウ専用です";
constexpr const char* kWindowsChanged = "ウィンドウ構成が変わったため更新を中止しました";
constexpr const char* kNotFlushed = "保存処理の完了を確認できません";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Drives the five commands through the dispatcher, as the front-end does,
// against the process-wide state; each test leaves it idle again.
struct UpdateGuardTest : ::testing::Test {
  // seal_preparation compares its list with these open windows; a test inserts or erases labels to
  // make the two differ.
  testing::FakeShell shell{{"main", "compare"}};
  Dispatcher d;
  UpdateGuardTest() {
    d.shell = &shell;
    register_app_commands(d.table);
  }
  // The state outlives the fixture, so a preparation or job left by a failed assertion would make
  // later tests see UPDATE_BUSY. Guards need no clearing here: they are locals of the test body
  // and have gone before this runs.
  ~UpdateGuardTest() override {
    reset_preparation();
    for (const char* w : {"main", "compare", "settings", "contact-sheet"}) remove_window_update_jobs(*update_state(), w);
  }
  // The reply writes into a local by reference, so this works only for commands that answer before
  // dispatch_command returns.
  Result<Json> call(std::string_view name, const std::string& window = "main", Json args = Json::object()) {
    std::optional<Result<Json>> got;
    Request r{name, std::move(args), window, Reply([&](Result<Json> a) { got = std::move(a); })};
    EXPECT_TRUE(dispatch_command(d, r));
    EXPECT_TRUE(got.has_value()) << name << " runs in place";
    return got ? *got : fail("no answer");
  }
  // The star unwraps the attempt to lock, so this needs an unbroken lock; the lock is let go at
  // the end of the expression.
  uint64_t in_flight() { return (*update_state()->flags.lock())->in_flight; }
};

TEST_F(UpdateGuardTest, TwoGuardedSavesKeepPreparationBusyUntilReleased) {
  auto a = begin_file_operation(true);
  auto b = begin_file_operation(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
  // With one of two guards gone the count is still one, so the next attempt must be refused as
  // well.
  a->release();
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
  { auto gone = std::move(*b); }  // released when the holder goes
  auto labels = call("try_begin_preparation");
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_EQ(labels->size(), 2u);
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");  // already preparing
}

// Passing true lets an operation start while preparing but not once sealed; passing false needs
// the idle state, as a new update job does.
TEST_F(UpdateGuardTest, WhatEachStateAllows) {
  struct Row {
    const char* state;
    bool allow_true_runs, allow_false_runs, job_issued;
  } rows[] = {
      {"idle", true, true, true},
      {"preparing", true, false, false},
      {"sealed", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    // The idle row ends with a preparation under way, so each row starts by going back to idle.
    reset_preparation();
    if (std::string(row.state) != "idle") {
      ASSERT_TRUE(call("try_begin_preparation"));
    }
    if (std::string(row.state) == "sealed") {
      ASSERT_TRUE(call("seal_preparation", "main", {{"windows", {"compare", "main"}}}));
    }

    auto save = begin_file_operation(true);  // save_sidecar
    EXPECT_EQ(save.has_value(), row.allow_true_runs);
    if (!save) {
      EXPECT_EQ(save.error(), kPreparing);
    }
    auto export_image = begin_file_operation(false);
    EXPECT_EQ(export_image.has_value(), row.allow_false_runs);
    if (!export_image) {
      EXPECT_EQ(export_image.error(), kPreparing);
    }
    auto job = call("begin_update_job", "compare");
    EXPECT_EQ(job.has_value(), row.job_issued);
    if (job) {
      // Ended at once, or the job would keep the idle row's try_begin_preparation below busy.
      EXPECT_TRUE(call("end_update_job", "compare", {{"id", *job}}));
    } else {
      EXPECT_EQ(job.error(), kPreparing);
    }
    if (std::string(row.state) == "idle") {
      // Both guards count, so both must go before the preparation can begin.
      save->release();
      export_image->release();
      EXPECT_TRUE(call("try_begin_preparation"));
    } else {
      EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
    }
  }
  // The preparing row never releases its save by hand; zero shows that the guard let go at the end
  // of the loop body.
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(UpdateGuardTest, UpdateJobOfAnotherWindowKeepsBusyUntilItsOwnerEndsIt) {
  auto id = call("begin_update_job", "compare");
  ASSERT_TRUE(id);
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
  EXPECT_TRUE(call("end_update_job", "main", {{"id", *id}})->is_null());  // not main's job: no effect
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
  EXPECT_TRUE(call("end_update_job", "compare", {{"id", 999999}})->is_null());  // unknown id: no error
  EXPECT_TRUE(call("end_update_job", "compare", {{"id", *id}})->is_null());
  // compare's set is empty now, and an empty set is not busy.
  EXPECT_TRUE(call("try_begin_preparation"));
}

TEST_F(UpdateGuardTest, JobIdsKeepRisingAcrossWindowsAndPreparations) {
  // Counting from 1 needs a state of its own, since other tests have moved the shared counter.
  // Main gets 1 and compare 2; neither ending them nor a cancelled preparation rewinds the
  // counter, so the next id is 3.
  UpdateState fresh;
  EXPECT_EQ(begin_update_job(fresh, "main").value(), 1);
  EXPECT_EQ(begin_update_job(fresh, "compare").value(), 2);
  end_update_job(fresh, "main", 1);
  end_update_job(fresh, "compare", 2);
  testing::FakeShell s;
  ASSERT_TRUE(try_begin_preparation(fresh, s, "main"));
  ASSERT_TRUE(cancel_preparation(fresh, s, "main"));
  EXPECT_EQ(begin_update_job(fresh, "main").value(), 3);
}

TEST_F(UpdateGuardTest, SealComparesSortedWindowLists) {
  ASSERT_TRUE(call("try_begin_preparation"));
  // A refused seal leaves the preparation standing, which is why the last attempt below can still
  // succeed.
  EXPECT_EQ(call("seal_preparation", "main", {{"windows", {"main"}}}).error(), kWindowsChanged);
  shell.windows.insert("settings");  // opened since the preparation began
  EXPECT_EQ(call("seal_preparation", "main", {{"windows", {"main", "compare"}}}).error(), kWindowsChanged);
  // The windows match again, so the next refusal can only come from the held guard.
  shell.windows.erase("settings");
  // A guard taken while preparing (a save) holds the seal off.
  auto save = begin_file_operation(true);
  ASSERT_TRUE(save);
  EXPECT_EQ(call("seal_preparation", "main", {{"windows", {"main", "compare"}}}).error(), kNotFlushed);
  save->release();
  // Accepted as main, compare here and as compare, main in the state table: the order of the list
  // does not matter.
  EXPECT_TRUE(call("seal_preparation", "main", {{"windows", {"main", "compare"}}})->is_null());
  EXPECT_EQ(begin_file_operation(true).error(), kPreparing);
}

TEST_F(UpdateGuardTest, SealWithoutPreparationIsRefused) {
  // The window list matches, so the refusal comes from the missing preparation, with the same text
  // as for an unfinished save.
  EXPECT_EQ(call("seal_preparation", "main", {{"windows", {"compare", "main"}}}).error(), kNotFlushed);
}

TEST_F(UpdateGuardTest, OnlyMainMayPrepareSealOrCancel) {
  for (const char* name : {"try_begin_preparation", "seal_preparation", "cancel_preparation"}) {
    // The seal gets a matching list, so only the calling window can be the reason for the refusal.
    Json args = std::string(name) == "seal_preparation" ? Json{{"windows", {"compare", "main"}}} : Json::object();
    EXPECT_EQ(call(name, "compare", args).error(), kMainOnly) << name;
  }
  EXPECT_TRUE(shell.events_named("update-unlock").empty());
}

TEST_F(UpdateGuardTest, CancelClearsAndUnlocksEveryWindowEvenWhenIdle) {
  EXPECT_TRUE(call("cancel_preparation")->is_null());
  ASSERT_TRUE(call("try_begin_preparation"));
  ASSERT_TRUE(call("seal_preparation", "main", {{"windows", {"main", "compare"}}}));
  EXPECT_TRUE(call("cancel_preparation")->is_null());
  auto unlocks = shell.events_named("update-unlock");
  // One unlock for each of the two cancels, the idle one included, and not one for each window.
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(unlocks[1].target, "");
  EXPECT_TRUE(unlocks[1].payload.is_null());
  // An operation begun with false needs the idle state, so its success shows that preparing and
  // sealed are both cleared.
  EXPECT_TRUE(begin_file_operation(false));
}

TEST_F(UpdateGuardTest, BadIdArgumentsChangeNothing) {
  auto id = call("begin_update_job", "compare");
  // Malformed ids are argument errors, unlike a well-formed id that is unknown, which is answered
  // with null.
  for (Json bad : {Json{{"id", -1}}, Json{{"id", 1.5}}, Json{{"id", "1"}}, Json::object()}) {
    auto r = call("end_update_job", "compare", bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_NE(r.error().find("id"), std::string::npos) << r.error();
  }
  // Still busy, so none of the bad calls ended the job.
  EXPECT_EQ(call("try_begin_preparation").error(), "UPDATE_BUSY");
  EXPECT_FALSE(call("seal_preparation", "main", {{"windows", "main"}}));
  call("end_update_job", "compare", {{"id", *id}});
}

TEST_F(UpdateGuardTest, GuardIsReleasedExactlyOnceOnEveryPath) {
  // The guard is never released by hand here; the destructor has to do it on the failing return as
  // well as on the good one.
  auto guarded = [](bool fail_after) -> Status {
    auto guard = begin_file_operation(false);
    if (!guard) return fail(guard.error());
    if (fail_after) return fail("disk full");
    return ok();
  };
  EXPECT_TRUE(guarded(false));
  EXPECT_FALSE(guarded(true));
  EXPECT_THROW(([] {
                 auto guard = begin_file_operation(false);
                 throw std::runtime_error("crash inside");
               })(),
               std::runtime_error);
  auto moved = begin_file_operation(false);
  // The move hands over the single count, so in_flight stays at 1 until the new holder releases
  // it.
  OperationGuard taken = std::move(*moved);
  moved->release();  // a moved-from guard releases nothing
  EXPECT_EQ(in_flight(), 1u);
  taken.release();
  // The count is read as unsigned, so a second decrement would show up as a huge number and not as
  // zero.
  taken.release();
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(UpdateGuardTest, BrokenLockRefusesOrPassesOverAsEachOperationSays) {
  // A separate state, because a broken lock on the shared one would spoil the tests that follow.
  auto state = std::make_shared<UpdateState>();
  auto held = begin_file_operation(state, false);
  ASSERT_TRUE(held);
  // Broken only after the guard was taken, since no new guard can be had from then on.
  state->flags.lock_ignoring_poison().poison();
  testing::FakeShell s;
  EXPECT_EQ(begin_file_operation(state, true).error(), kPoisoned);
  EXPECT_EQ(begin_update_job(*state, "main").error(), kPoisoned);
  EXPECT_EQ(try_begin_preparation(*state, s, "main").error(), kPoisoned);
  EXPECT_EQ(seal_preparation(*state, s, "main", {"main"}).error(), kPoisoned);
  // Calls that grant something refuse on a broken lock; calls that give something up answer null,
  // and the cancel still sends its unlock.
  EXPECT_TRUE(end_update_job(*state, "main", 1)->is_null());
  EXPECT_TRUE(cancel_preparation(*state, s, "main")->is_null());
  EXPECT_EQ(s.events_named("update-unlock").size(), 1u);
  held->release();  // never fails on a broken lock
  reset_preparation(*state);
  EXPECT_EQ(state->flags.lock_ignoring_poison()->in_flight, 1u);  // changed nothing
}

}  // namespace
}  // namespace tarvilo
