/*
 * Sends requests through dispatch_command with a fake shell behind it and checks what each one is
 * answered, how often, and which shell steps it caused. A request carries a name, JSON arguments,
 * a window and a reply; the reply hands its Result to a collector whose got list the tests index
 * in order of arrival. In-place commands have answered when the call returns, so their answers are
 * read at once, while answers from other threads must be waited for with wait_for(n) first. The
 * depth and list-length tests skip the dispatcher and build Args directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/command_table.h"
#include "commands/states.h"
#include "tests/support/fake_shell.h"
#include "tests/support/dispatch_harness.h"

namespace tarvilo {
namespace {

using testing::Answers;

// googletest builds a new fixture for each test, so handlers registered in d.table do not leak
// into the next one. That matters because set throws when a name is registered twice.
struct DispatcherTest : ::testing::Test {
  testing::FakeShell shell{{"main", "contact-sheet"}};
  Dispatcher d;
  Answers answers;
  // The dispatcher keeps only a pointer to shell. Since shell is declared before d, it is
  // destroyed after it, and the pointer stays valid for the dispatcher's whole life.
  DispatcherTest() {
    d.shell = &shell;
    d.states.manage(std::make_shared<AiModelDownload>());
  }
  // Returns what dispatch_command returns: true when the name is a command, false when it is not.
  // The Request is a local, so a command that is still running after the return must not depend on
  // it.
  bool call(std::string_view name, Json args = Json::object(), std::string window = "main") {
    Request r{name, std::move(args), std::move(window), answers.reply()};
    return dispatch_command(d, r);
  }
};

TEST(CommandTable, HoldsFiftyNineNamesTwentyFourInPlace) {
  std::set<std::string_view> names;
  int in_place = 0;
  for (const auto& s : kCommandSpecs) {
    names.insert(s.name);
    in_place += s.kind == RunKind::InPlace;
    // find returns the position in kCommandSpecs, which is what the pointer difference computes. A
    // name listed twice would fail here for one of its two entries, because find can give only one
    // index.
    EXPECT_EQ(CommandTable::find(s.name), &s - kCommandSpecs.data());
  }
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(in_place, 24);
}

// The near misses vary case, outer spaces and length. The real bring_contact_sheet_to_front has 28
// bytes and is tried at 27 and 29; cancel_ai_model_download has 24 and is tried at 25 and 26. A
// lookup that folded case or compared only a prefix would return an index instead of -1.
TEST(CommandTable, MatchesExactBytesOnly) {
  const char* not_commands[] = {
      "Load_sidecar", "load_sidecar ", " load_sidecar", "LOAD_SIDECAR", "load_sidecarx",
      "read_exi",                                           // 8 bytes
      "",                                                   // empty
      "bring_contact_sheet_to_fron",                        // 27 bytes
      "cancel_ai_model_download_x",                         // 26 bytes
      "cancel_ai_model_download1",                          // 25 bytes
      "bring_contact_sheet_to_front!",                      // 29 bytes
  };
  for (const char* n : not_commands) EXPECT_EQ(CommandTable::find(n), -1) << n;
}

// A mistake in registration throws std::logic_error from set itself, so it surfaces while the
// table is being filled and not when a request for that name arrives.
TEST(CommandTable, RegisteringTwiceOrAnUnknownNameFailsAtStart) {
  CommandTable t;
  t.set("read_exif", [](CommandContext&) -> Result<Json> { return Json(1); });
  EXPECT_THROW(t.set("read_exif", [](CommandContext&) -> Result<Json> { return Json(2); }), std::logic_error);
  EXPECT_THROW(t.set("no_such_command", [](CommandContext&) -> Result<Json> { return Json(2); }), std::logic_error);
}

TEST_F(DispatcherTest, NotACommandIsReleasedUnanswered) {
  // The shell answers unknown names itself, so the dispatcher must leave the
  // reply in the request, unanswered.
  Request r{"Load_sidecar", Json::object(), "main", answers.reply()};
  // The request is built by hand, not through call, because its reply has to be looked at after
  // the dispatch.
  EXPECT_FALSE(dispatch_command(d, r));
  EXPECT_TRUE(answers.got.empty());
  EXPECT_FALSE(r.reply.answered());
  // Answering now shows that the reply is still connected to the collector: got grows from 0 to 1.
  r.reply.answer(fail("unknown"));
  EXPECT_EQ(answers.got.size(), 1u);
}

// A listed name without a registered handler still counts as a command: dispatch returns true and
// the request gets an error that ends in the name.
TEST_F(DispatcherTest, UnbuiltCommandAnswersNotImplemented) {
  ASSERT_TRUE(call("export_nksc"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].error(), "未実装のコマンドです: export_nksc");
}

TEST_F(DispatcherTest, InPlaceCommandAnswersBeforeReturning) {
  ASSERT_TRUE(call("open_devtools"));
  // There is no wait_for here on purpose of the check: an answer delivered later from another
  // thread would leave got empty at this point.
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].error(), "検証ツールはデバッグビルドでのみ使用できます");
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommand) {
  d.table.set("end_update_job", [](CommandContext& ctx) -> Result<Json> {
    auto id = ctx.args.u64("id");
    if (!id) return fail(id.error());
    return Json(nullptr);
  });
  // In turn a negative number, a fraction, a number written as a string, a missing key and null.
  // None is converted or replaced by a default; u64 fails for each, and the handler passes that
  // text on.
  Json cases[] = {Json{{"id", -1}}, Json{{"id", 1.5}}, Json{{"id", "1"}}, Json::object(), Json{{"id", nullptr}}};
  for (auto& args : cases) {
    // Clearing first makes index 0 the answer to the current case.
    answers.got.clear();
    ASSERT_TRUE(call("end_update_job", args));
    ASSERT_EQ(answers.got.size(), 1u) << args.dump();
    ASSERT_FALSE(answers.got[0].has_value()) << args.dump();
    const std::string& text = answers.got[0].error();
    EXPECT_NE(text.find("`id`"), std::string::npos) << text;
    EXPECT_NE(text.find("end_update_job"), std::string::npos) << text;
  }
  answers.got.clear();
  // A valid id goes through the same handler, so the errors above come from the values and not
  // from the command.
  ASSERT_TRUE(call("end_update_job", Json{{"id", 7}}));
  EXPECT_TRUE(answers.got.at(0).has_value()) << answers.got.at(0).error();
}

// The what() text of an exception that leaves a handler becomes the error of the answer, and the
// dispatcher goes on serving.
TEST_F(DispatcherTest, ThrowingCommandAnswersItsTextAndNextRequestIsServed) {
  d.table.set("read_exif", [](CommandContext& ctx) -> Result<Json> {
    if (ctx.args.string("imagePath").value_or("") == "boom") throw std::runtime_error("decoder exploded");
    return Json("fine");
  });
  ASSERT_TRUE(call("read_exif", Json{{"imagePath", "boom"}}));
  // Waiting before the next call fixes the order in got: index 0 is the failure, index 1 the
  // success.
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].error(), "decoder exploded");
  ASSERT_TRUE(call("read_exif", Json{{"imagePath", "ok"}}));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.got[1].value(), "fine");
}

TEST_F(DispatcherTest, TasksOfOneNameRunSideBySideEachAnsweringOnce) {
  // Every task blocks until all have started: they can only finish when the
  // dispatcher really runs them at the same time.
  constexpr int kTasks = 16;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // The handler refers to m, cv and started on the test's stack, so the test has to collect all 16
  // answers before it returns.
  d.table.set("read_exif", [&](CommandContext& ctx) -> Result<Json> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Waiting releases m, so the other tasks can get in and count themselves. The sixteenth
    // arrival makes the condition true for all; with only 15 threads running at once nobody would
    // get past this line.
    cv.wait(lock, [&] { return started == kTasks; });
    return Json(ctx.args.string("imagePath").value());
  });
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(call("read_exif", Json{{"imagePath", std::to_string(i)}}));
  ASSERT_TRUE(answers.wait_for(kTasks));
  // Leaves time for a surplus answer to arrive, which the exact size check below would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(answers.m);
  ASSERT_EQ(answers.got.size(), size_t(kTasks));
  std::set<std::string> values;
  for (auto& a : answers.got) values.insert(a.value().get<std::string>());
  // Each task returns its own imagePath, \"0\" to \"15\". Sixteen different values mean that no
  // task saw the arguments of another.
  EXPECT_EQ(values.size(), size_t(kTasks));
}

TEST_F(DispatcherTest, ReplyAnswersExactlyOnce) {
  int count = 0;
  {
    Reply r([&](Result<Json>) { ++count; });
    r.answer(Json(1));
    // The second answer is ignored, and neither the moved-from reply nor the new owner calls back
    // when the block ends, so count stays at 1.
    r.answer(Json(2));
    Reply moved = std::move(r);
  }
  EXPECT_EQ(count, 1);
  {
    // A reply destroyed without an answer calls back with an error by itself, so a requester is
    // not left waiting. This takes count from 1 to 2.
    Reply dropped([&](Result<Json> res) {
      ++count;
      EXPECT_FALSE(res.has_value());
    });
  }
  EXPECT_EQ(count, 2);
}

TEST_F(DispatcherTest, CancelAiModelDownloadSetsFlagOrAnswersNull) {
  ASSERT_TRUE(call("cancel_ai_model_download"));
  EXPECT_TRUE(answers.got.at(0).value().is_null());
  // The answer is null with or without a download, so only the flag shows that the command acted.
  // The guard in the next line is a temporary that releases the lock at the end of the statement;
  // otherwise the command could not take it.
  auto flag = new_cancel_flag();
  **d.states.get<AiModelDownload>().cancel.lock() = flag;
  ASSERT_TRUE(call("cancel_ai_model_download"));
  EXPECT_TRUE(answers.got.at(1).value().is_null());
  EXPECT_TRUE(flag->load());
}

TEST_F(DispatcherTest, CancelAiModelDownloadOnBrokenLockChangesNothing) {
  auto flag = new_cancel_flag();
  auto& state = d.states.get<AiModelDownload>();
  **state.cancel.lock() = flag;
  try {
    // The guard must be a live local when the exception is thrown: its destruction during
    // unwinding is what marks the lock as broken.
    auto g = state.cancel.lock();
    throw std::runtime_error("download failed");
  } catch (...) {
  }
  ASSERT_TRUE(call("cancel_ai_model_download"));
  EXPECT_TRUE(answers.got.at(0).value().is_null());
  // The flag was stored before the lock broke, yet it stays false: the command answers null
  // without reaching through a broken lock.
  EXPECT_FALSE(flag->load());
}

TEST_F(DispatcherTest, BringContactSheetToFront) {
  shell.minimized.insert("contact-sheet");
  ASSERT_TRUE(call("bring_contact_sheet_to_front"));
  EXPECT_EQ(answers.got.at(0).value(), true);
  EXPECT_FALSE(shell.minimized.count("contact-sheet"));
  // The window is put on top only for a moment to raise it, so it must not be left there
  // afterwards.
  EXPECT_FALSE(shell.on_top.count("contact-sheet"));

  shell.windows.erase("contact-sheet");
  ASSERT_TRUE(call("bring_contact_sheet_to_front"));
  // A missing window is an ordinary answer of false, not an error.
  EXPECT_EQ(answers.got.at(1).value(), false);
}

TEST_F(DispatcherTest, BringContactSheetToFrontStepsInOrderWithTheDisplayFlushedAroundTheSpellOnTop) {
  struct Case {
    bool minimized;
    std::vector<std::string> calls;
  } cases[] = {
      {true,
       {"unminimize:contact-sheet", "show:contact-sheet", "focus:contact-sheet", "on_top:contact-sheet", "flush",
        "not_on_top:contact-sheet", "flush", "attention:contact-sheet"}},
      {false,
       {"show:contact-sheet", "focus:contact-sheet", "on_top:contact-sheet", "flush", "not_on_top:contact-sheet",
        "flush", "attention:contact-sheet"}},
  };
  for (const auto& c : cases) {
    shell.calls.clear();
    answers.got.clear();
    // Only a minimized window gets the unminimize step, giving eight calls instead of seven. The
    // first case's unminimize has already taken the window out of the set before the second case
    // runs.
    if (c.minimized) shell.minimized.insert("contact-sheet");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("bring_contact_sheet_to_front"));
    // The command holds the window on top for a while and answers only afterwards, so the call
    // itself lasts at least 120 ms. The steady clock keeps wall clock changes out of the
    // measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(120));
    EXPECT_EQ(answers.got.at(0).value(), true);
    EXPECT_EQ(shell.calls, c.calls);
  }
}

TEST_F(DispatcherTest, BringContactSheetToFrontStopsAtTheFirstFailedStep) {
  // Each failing step ends the command with its own text; nothing after it
  // runs. A failed attention request alone is ignored.
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
    bool stays_on_top;
  } cases[] = {
      {"unminimize", {"unminimize:contact-sheet"}, false},
      {"show", {"unminimize:contact-sheet", "show:contact-sheet"}, false},
      {"focus", {"unminimize:contact-sheet", "show:contact-sheet", "focus:contact-sheet"}, false},
      {"on_top", {"unminimize:contact-sheet", "show:contact-sheet", "focus:contact-sheet", "on_top:contact-sheet"}, false},
      {"not_on_top",
       {"unminimize:contact-sheet", "show:contact-sheet", "focus:contact-sheet", "on_top:contact-sheet", "flush",
        "not_on_top:contact-sheet"},
       false},
  };
  // The shell records a step even when it fails, so the failing step is the last entry in calls.
  // With not_on_top failing there are six calls: the second flush and the attention request are
  // missing.
  for (const auto& c : cases) {
    shell.calls.clear();
    // The shell outlives each case, so its state is set up anew: a failed not_on_top leaves the
    // window in on_top, and a successful unminimize removes it from minimized.
    shell.on_top.clear();
    shell.failing = {{c.failing, c.failing + " refused by the display"}};
    shell.minimized.insert("contact-sheet");
    answers.got.clear();
    ASSERT_TRUE(call("bring_contact_sheet_to_front"));
    ASSERT_EQ(answers.got.size(), 1u) << c.failing;
    ASSERT_FALSE(answers.got[0].has_value()) << c.failing;
    EXPECT_EQ(answers.got[0].error(), c.failing + " refused by the display");
    EXPECT_EQ(shell.calls, c.calls) << c.failing;
    // A failed "off" leaves the window on top.
    EXPECT_EQ(shell.on_top.count("contact-sheet") == 1, c.failing == "not_on_top" || c.stays_on_top) << c.failing;
  }

  shell.calls.clear();
  shell.failing = {{"attention", "no attention here"}};
  answers.got.clear();
  ASSERT_TRUE(call("bring_contact_sheet_to_front"));
  EXPECT_EQ(answers.got.at(0).value(), true);
  // The attention request was made and refused, yet the answer above is still true.
  EXPECT_EQ(shell.calls.back(), "attention:contact-sheet");
}

TEST_F(DispatcherTest, TaskThatCannotBeStartedAnswersAnErrorText) {
  d.table.set("read_exif", [](CommandContext&) -> Result<Json> { return Json("ran"); });
  d.spawn = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread creation");
  };
  ASSERT_TRUE(call("read_exif", Json{{"imagePath", "/a.jpg"}}));
  // The answer is there without waiting, since the calling thread itself turns the failed spawn
  // into an error.
  ASSERT_EQ(answers.got.size(), 1u);
  ASSERT_FALSE(answers.got[0].has_value());
  // Only the start is compared, because std::system_error appends the platform's text for EAGAIN
  // to what().
  EXPECT_TRUE(answers.got[0].error().starts_with("cannot start the command read_exif: thread creation"))
      << answers.got[0].error();

  // A pool that queued the job before failing may still run it later: the
  // request stays answered once.
  std::function<void()> kept;
  d.spawn = [&](std::function<void()> job) {
    kept = std::move(job);
    throw std::runtime_error("no thread");
  };
  ASSERT_TRUE(call("read_exif", Json{{"imagePath", "/b.jpg"}}));
  ASSERT_EQ(answers.got.size(), 2u);
  // The late job runs on this thread, so a second answer would already be in got when the next
  // line counts.
  kept();
  EXPECT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[1].error(), "cannot start the command read_exif: no thread");

  d.spawn = spawn_blocking;
  ASSERT_TRUE(call("read_exif", Json{{"imagePath", "/c.jpg"}}));
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.got[2].value(), "ran");
}

// Depth 1 is an empty array and each round wraps it once more, so depth 3 gives [[[]]]. The moves
// matter: copying v would recurse through the whole nest.
Json nested_arrays(size_t depth) {
  // Built from the inside out without recursion.
  Json v = Json::array();
  for (size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(ArgumentDepth, ValuesDeeperThanTheBoundAreRefusedBeforeAnyCopy) {
  struct Case {
    size_t depth;
    bool accepted;
  } cases[] = {{1, true}, {kMaxArgumentDepth, true}, {kMaxArgumentDepth + 1, false}, {100'000, false}};
  // 128 levels pass and 129 are refused. At 100,000 levels a recursive check or copy could run out
  // of stack, so the refusal has to come before either.
  for (const auto& c : cases) {
    // Assigned last, not listed: an initializer list copies the value, and so
    // does an ordered object that grows after it (its members are copied,
    // not moved, when it reallocates); either copy recurses.
    Json args = Json::object();
    args["other"] = 1;
    args["data"] = nested_arrays(c.depth);
    std::string window = "main";
    Args a("save_sidecar", &args, &window, nullptr);
    auto v = a.value("data");
    auto o = a.optional_value("data");
    EXPECT_EQ(v.has_value(), c.accepted) << c.depth;
    EXPECT_EQ(o.has_value(), c.accepted) << c.depth;
    if (!c.accepted) {
      EXPECT_EQ(v.error(), "invalid args `data` for command `save_sidecar`: nested deeper than 128 levels");
      EXPECT_EQ(o.error(), v.error());
    }
    // The depth is judged per key: a shallow neighbour stays readable beside a refused value.
    EXPECT_EQ(a.value("other").value(), 1);
  }
  // A plain value counts as depth 0 and an empty container as 1. So {\"a\":[1,2]} has depth 2 and
  // passes a bound of 2, while {\"a\":[{}]} has depth 3 and does not.
  EXPECT_FALSE(json_deeper_than(Json(1), 0));
  EXPECT_TRUE(json_deeper_than(Json::array(), 0));
  EXPECT_FALSE(json_deeper_than(Json{{"a", Json::array({1, 2})}}, 2));
  EXPECT_TRUE(json_deeper_than(Json{{"a", Json::array({Json::object()})}}, 2));
}

// A list longer than the caller's bound is refused with a text naming the
// key, the command and both counts; at the bound it is read whole.
TEST(ArgumentLists, LongerThanTheBoundAreRefused) {
  struct Case {
    size_t length;
    size_t most;
    bool accepted;
  } cases[] = {{0, 0, true}, {3, 3, true}, {4, 3, false}, {kMaxPathsPerCall, kMaxPathsPerCall, true},
               {kMaxPathsPerCall + 1, kMaxPathsPerCall, false}, {5, SIZE_MAX, true}};
  // The bound itself is still allowed: 3 of 3 passes, 4 of 3 fails. SIZE_MAX acts as no bound, and
  // a check written with most + 1 would wrap to 0 there and refuse the list.
  for (const auto& c : cases) {
    Json args = Json::object();
    args["paths"] = Json(std::vector<std::string>(c.length, "/p/a.jpg"));
    std::string window = "main";
    Args a("read_exif_index", &args, &window, nullptr);
    auto list = a.strings("paths", c.most);
    ASSERT_EQ(list.has_value(), c.accepted) << c.length << " of " << c.most;
    if (c.accepted) {
      EXPECT_EQ(list->size(), c.length);
    } else {
      EXPECT_EQ(list.error(), "invalid args `paths` for command `read_exif_index`: " + std::to_string(c.length) +
                                  " entries, at most " + std::to_string(c.most) + " in one call");
    }
  }
}

}  // namespace
}  // namespace tarvilo
