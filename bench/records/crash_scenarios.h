// The scenarios of the crash test's driver (crash_test.sh). Each has:
//   init     the pristine layout and what the checks compare with
//   prepare  a fresh work area from the pristine layout, for one trial
//   run      the operation once (killed or not); markers "started" and
//            "finished" around it
//   check    the state a kill at any instant may leave (exit 1 on a fault)
//   rerun    the same operation again, as the user would after the crash
//   final    the state after that rerun (exit 1 on a fault)
#pragma once
#include <filesystem>
#include <string>

namespace crash {

int transfer_init(const std::filesystem::path& dir, const std::string& mode, const std::string& src_root, int n,
                  size_t size);
int transfer_prepare(const std::filesystem::path& dir);
int transfer_run(const std::filesystem::path& dir, bool again);
int transfer_check(const std::filesystem::path& dir, bool final);

int backup_init(const std::filesystem::path& dir, bool restore, int folders, int records);
int backup_prepare(const std::filesystem::path& dir);
int backup_run(const std::filesystem::path& dir, bool restore, bool again);
int backup_check(const std::filesystem::path& dir, bool restore, bool final);

int nksc_init(const std::filesystem::path& dir, int n);
int nksc_prepare(const std::filesystem::path& dir);
int nksc_run(const std::filesystem::path& dir, bool again);
int nksc_check(const std::filesystem::path& dir, bool final);

}  // namespace crash
