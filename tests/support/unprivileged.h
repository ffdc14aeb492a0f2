// A test of what the system refuses an ordinary user proves nothing as root,
// and the test runs (CI among them) are often root. There the test runs
// again, alone, in a child process as the unprivileged user "nobody"
// (through setpriv), and its outcome is the child's.
//
// Use as the first statement of the test body:
//   RUN_UNPRIVILEGED_WHEN_ROOT();
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvilo::testing {

struct UnprivilegedRun {
  bool ran = false;      // the body ran in the child; the caller returns
  bool skipped = false;  // no unprivileged user could be taken
  int status = 0;        // the child's exit status
  std::string output;    // what the child printed
};

inline UnprivilegedRun run_unprivileged_when_root() {
  UnprivilegedRun run;
  if (::geteuid() != 0) return run;
  run.ran = true;
  const std::string drop = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  if (std::system((drop + "true >/dev/null 2>&1").c_str()) != 0) {
    run.skipped = true;
    run.output = "cannot switch to the unprivileged user here (setpriv)";
    return run;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  // A build inside root's home is out of the unprivileged user's reach: the
  // child then runs a copy of this test program from the temporary folder.
  fs::path copy_dir;
  if (std::system((drop + "test -x '" + exe + "'").c_str()) != 0) {
    std::string tmpl = "/tmp/tarvilo-unprivileged-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      run.status = -1;
      run.output = "cannot make a folder for a copy of the test program";
      return run;
    }
    copy_dir = tmpl;
    fs::permissions(copy_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
    fs::copy_file(exe, copy_dir / "tests", ec);
    exe = (copy_dir / "tests").string();
  }
  // The child's scratch folders go where "nobody" may write.
  std::string command = drop + "env TMPDIR=/tmp '" + exe + "' --gtest_filter='" + filter + "' 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) {
    run.status = -1;
    run.output = "cannot start " + command;
    return run;
  }
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, child)) run.output.append(buffer, n);
  int status = ::pclose(child);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!copy_dir.empty()) fs::remove_all(copy_dir, ec);
  // A filter that matched nothing would pass without running anything.
  if (run.output.find("[  PASSED  ] 1 test") == std::string::npos && run.status == 0) run.status = -2;
  return run;
}

}  // namespace tarvilo::testing

#define RUN_UNPRIVILEGED_WHEN_ROOT()                                                  \
  do {                                                                                \
    auto unprivileged_run = ::tarvilo::testing::run_unprivileged_when_root();        \
    if (unprivileged_run.ran) {                                                       \
      if (unprivileged_run.skipped) GTEST_SKIP() << unprivileged_run.output;          \
      EXPECT_EQ(unprivileged_run.status, 0) << "as the unprivileged user:\n"         \
                                            << unprivileged_run.output;               \
      return;                                                                         \
    }                                                                                 \
  } while (0)
