// The Nikon bridge: finds the helper program, runs it once per request and
// turns its one reply line into values. The application never loads the
// image kit itself; only the helper does.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "records/sidecar.h"

namespace tarvilo {

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct NikonInfo {
  bool exposure = false;
  std::vector<uint32_t> picture_controls;
  std::vector<uint32_t> white_balances;
  std::vector<uint32_t> noise_reductions;
  std::vector<uint32_t> active_d_lightings;
  bool operator==(const NikonInfo&) const = default;
};

struct AutoWhiteBalance {
  uint32_t color_temperature = 0;
  double tint = 0;
};

// Where the helper lives: <resources>/nikon-sdk, set once at start (later
// calls change nothing).
void init_nikon_sdk_dir(const std::filesystem::path& resources);
// The folder when it holds the helper executable as a regular file, else
// the "not installed" text.
Result<std::filesystem::path> nikon_sdk_dir();
// Points the bridge at another helper folder whatever start-up set (tests
// and benchmarks run fake helpers and the real one side by side).
void replace_nikon_sdk_dir_for_tests(const std::filesystem::path& sdk_dir);
std::filesystem::path nikon_helper_program(const std::filesystem::path& sdk_dir);
std::filesystem::path nikon_profile_path(const std::filesystem::path& sdk_dir);

// Every helper run ends within this limit or is killed: a hung kit must not
// hold the helper lock (and so every Nikon feature) for ever. Tests shorten it.
inline constexpr std::chrono::milliseconds kNikonHelperTimeLimit{120'000};
void set_nikon_helper_time_limit(std::chrono::milliseconds limit);

// One run of the helper (argument vector, never a shell; working folder the
// helper folder; standard input empty); the first output line beginning
// with "{" or an error text.
Result<std::string> run_nikon_helper(const std::filesystem::path& sdk_dir, std::string_view word,
                                     const std::filesystem::path& raw, const std::filesystem::path& output,
                                     const std::vector<std::string>& extra);

// Readers of the three reply records (strict: every key required, repeated
// keys refused, unsigned fields non-negative integers within 32 bits).
Result<NikonInfo> parse_nikon_info(std::string_view line);
Result<Dimensions> parse_dimensions(std::string_view line);
Result<AutoWhiteBalance> parse_auto_white_balance(std::string_view line);
std::string nikon_info_to_json(const NikonInfo& info);

// Modification time of a file (links followed).
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
};
Result<FileTime> file_time(const std::filesystem::path& p);

// "nikon-" + 16 hex digits + ".png": covers the path, both files' times and
// the settings' compact JSON.
std::string nikon_render_key(const std::filesystem::path& raw, const NikonDevelop& settings, FileTime raw_time,
                             FileTime helper_time);

Result<NikonInfo> query_nikon_info(const std::filesystem::path& image);
// The developed size in display orientation (sides swapped for EXIF
// orientations 5 to 8).
Result<std::pair<uint32_t, uint32_t>> nikon_full_size(const std::filesystem::path& image);
Result<AutoWhiteBalance> nikon_auto_white_balance(const std::filesystem::path& image);

// One helper develops pixels at a time (renders, automatic white balance).
PoisonableMutex& nikon_helper_lock();

// How many times this process started the helper; for tests of the caches.
uint64_t nikon_helper_runs();
inline constexpr size_t kNikonInfoCacheSize = 32;
// Empties the information cache (tests).
void clear_nikon_info_cache();

}  // namespace tarvilo
