#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry/assembly.h"

namespace tarvilo {
namespace {

// The facilities and handlers are installed in the order they are registered;
// the set-up hook must come after every facility it may use and before the
// menu and the commands that rely on what it sets up.
TEST(StartupOrder, RegistersFacilitiesAndHandlersInInstallOrder) {
  Dispatcher dispatcher;
  ShellBuilder builder;
  assemble_shell(builder, dispatcher);
  const std::vector<std::string> expected = {
      "single-instance", "window-event", "dialog",  "updater",    "process",
      "opener",          "window-state", "setup",   "menu-event", "command",
  };
  EXPECT_EQ(builder.registration_order(), expected);
}

}  // namespace
}  // namespace tarvilo
