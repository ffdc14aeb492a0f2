// The record commands through the real dispatcher: registered under their
// names, three answered in place and load_sidecars as a task.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "jpeg_fixture.h"
#include "records/record_commands.h"
#include "tests/support/fake_shell.h"
#include "tests/support/dispatch_harness.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

using testing::Answers;

TEST(RecordDispatch, RegisteredWithTheirKinds) {
  for (std::string_view name : {"load_sidecar", "save_sidecar", "delete_sidecar", "load_sidecars"}) {
    int i = CommandTable::find(name);
    // Stops the test on a negative index, which the cast to size_t below would turn into a huge
    // one.
    ASSERT_GE(i, 0) << name;
    EXPECT_EQ(kCommandSpecs[static_cast<size_t>(i)].kind, name == "load_sidecars" ? RunKind::Task : RunKind::InPlace)
        << name;
  }
  CommandTable table;
  register_records_commands(table);
  EXPECT_NE(table.handler(CommandTable::find("load_sidecar")), nullptr);
  // The table already holds these names from the call above, so a second registration must throw.
  EXPECT_THROW(register_records_commands(table), std::logic_error);
}

TEST(RecordDispatch, SaveThenLoadThroughTheDispatcher) {
  // Declared before the dispatcher, which keeps a plain pointer to it, and therefore destroyed
  // after it.
  testing::FakeShell shell{{"main"}};
  Dispatcher d;
  d.shell = &shell;
  register_records_commands(d.table);
  Answers answers;
  fs::path dir = testing::fresh_dir("dispatch");
  fs::path photo = dir / "a.png";
  testing::write_bytes(photo, "x");

  Request save{"save_sidecar", Json{{"imagePath", photo.string()}, {"data", {{"rating", 2}}}}, "main", answers.reply()};
  // Saving is answered in place, so its reply is got[0] and the record is written before the load
  // is dispatched.
  ASSERT_TRUE(dispatch_command(d, save));
  Request load{"load_sidecars", Json{{"paths", {photo.string()}}}, "main", answers.reply()};
  ASSERT_TRUE(dispatch_command(d, load));
  // The load runs as a task and may answer after dispatch_command has returned, so both replies
  // are awaited before the lock is taken and they are read.
  ASSERT_TRUE(answers.wait_for(2));
  std::lock_guard lock(answers.m);
  ASSERT_TRUE(answers.got[0]) << answers.got[0].error();
  EXPECT_TRUE(answers.got[0]->is_null());
  ASSERT_TRUE(answers.got[1]) << answers.got[1].error();
  // The result is keyed by the photo path exactly as it was passed in.
  EXPECT_EQ((*answers.got[1])[photo.string()]["rating"], 2);
}

}  // namespace
}  // namespace tarvilo
