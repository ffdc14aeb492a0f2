/*
 * Answers the commands on the cache folder: its size and age limits, its usage, emptying it, and
 * where it lies. Registration at the end binds each command name to a function here, after
 * checking the arguments. The functions that change something first take the file operation guard
 * and keep it until they return, and shared settings are touched only under their locks. A new
 * location is only recorded as pending; the current folder stays in use by this code.
 */
#include "cache/cache_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "cache/cache_location.h"
#include "cache/cache_root.h"
#include "cache/prune.h"
#include "cache/texts.h"
#include "core/os_error.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// Calls visit(dirfd, name, stat) for every entry of dir whose own status
// (links not followed) is a regular file. False when dir cannot be read.
template <class F>
bool for_each_regular_file(const fs::path& dir, F&& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open folder, so it concerns the entry just listed even if the
    // folder's path changes meanwhile. An entry that vanished since, a subfolder or a link is
    // skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name belongs to the directory stream and may be overwritten by the next readdir, so a
    // visitor must copy it to keep it.
    visit(::dirfd(d), e->d_name, st);
  }
  ::closedir(d);
  return true;
}

std::string with_cause(std::string_view sentence, std::string_view cause) {
  return std::string(sentence) + std::string(cause);
}

}  // namespace

Result<Json> get_cache_config(CacheConfig& config) {
  // One lock covers both reads, so the pair always comes from the same change. The call waits
  // while a change is still pruning.
  auto limits = config.limits.lock();
  if (!limits) return fail(limits.error());
  Json j = Json::object();
  j["max_size_mb"] = (*limits)->max_size_mb;
  j["max_age_days"] = (*limits)->max_age_days;
  return j;
}

Result<Json> set_cache_config(CacheConfig& config, uint64_t max_size_mb, uint64_t max_age_days) {
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto limits = config.limits.lock();
  if (!limits) return fail(limits.error());
  (*limits)->max_size_mb = max_size_mb;
  (*limits)->max_age_days = max_age_days;
  {
    // Taken while the config's limits are already locked; other code needing both must keep that
    // order or risk a deadlock. The block releases this second lock before the prune starts.
    auto current = current_cache_settings().lock();
    if (!current) return fail(current.error());
    **current = CacheLimits{max_size_mb, max_age_days};
  }
  // Bypasses the throttle: a lowered limit takes effect before the answer.
  // The limits stay locked so previews read them only after the prune.
  prune_cache(max_size_mb, max_age_days);
  return Json(nullptr);
}

// Adds up file lengths, not disk blocks, and does not enter subfolders: files of 1000 and 24 bytes
// beside a subfolder give sizeBytes 1024 and fileCount 2. A folder that cannot be read gives zero
// for both.
Json cache_stats(const fs::path& dir) {
  uint64_t size = 0, count = 0;
  for_each_regular_file(dir, [&](int, const char*, const struct stat& st) {
    size += static_cast<uint64_t>(st.st_size);
    count += 1;
  });
  Json j = Json::object();
  j["sizeBytes"] = size;
  j["fileCount"] = count;
  return j;
}

// Subfolders and links stay, and a file that cannot be removed is passed over without stopping the
// rest.
void clear_cache_dir(const fs::path& dir) {
  for_each_regular_file(dir, [](int dirfd, const char* name, const struct stat&) { ::unlinkat(dirfd, name, 0); });
}

Result<Json> clear_cache() {
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  clear_cache_dir(cache_root());
  return Json(nullptr);
}

Result<Json> get_cache_location() {
  auto* state = cache_location_state();
  if (!state) return fail(std::string(texts::kCacheStateMissing));
  auto locked = state->lock();
  if (!locked) return fail(locked.error());
  return cache_location_status(**locked);
}

namespace {

// No directory means the default folder as it stands. A chosen one is resolved first and gets the
// cache's own folder name appended, so "/data/../media" leads to that name inside "/media" when no
// links are involved.
Result<fs::path> chosen_destination(const CacheLocationState& state, const std::optional<std::string>& directory) {
  if (!directory) return state.default_dir;
  std::error_code ec;
  // A NUL byte would end the path early for the system calls, so "/tmp\0x"
  // would pass as "/tmp": such a text names no existing folder.
  if (directory->empty() || (*directory)[0] != '/' || directory->find('\0') != std::string::npos ||
      !fs::is_directory(*directory, ec))
    return fail(std::string(texts::kChooseExistingFolder));
  // Can still fail after the check above, for instance when the folder disappears in between.
  fs::path resolved = fs::canonical(*directory, ec);
  if (ec) return fail(os_error_text(ec));
  return resolved / kCacheFolderName;
}

// Proves the destination can be written before the move is recorded, so the
// next start does not fail on a read-only drive.
Status write_check(const fs::path& dest) {
  fs::path probe = dest / (".tarvilo-write-check-" + std::to_string(::getpid()) + ".tmp");
  // O_EXCL makes an existing file or link of that name an error, so the probe never opens or
  // truncates something it did not create.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(with_cause(texts::kDestNotWritable, os_error_text(errno)));
  ::close(fd);
  // Removal is part of the proof: a folder that takes new files but will not let them go is
  // refused too.
  if (::unlink(probe.c_str()) != 0) return fail(with_cause(texts::kWriteCheckFailed, os_error_text(errno)));
  return ok();
}

}  // namespace

Result<Json> set_cache_location(const std::optional<std::string>& directory) {
  auto guard = begin_file_operation(false);
  if (!guard) return fail(guard.error());
  auto* shared = cache_location_state();
  if (!shared) return fail(std::string(texts::kCacheStateMissing));
  auto locked = shared->lock();
  if (!locked) return fail(locked.error());
  CacheLocationState& state = **locked;

  auto dest = chosen_destination(state, directory);
  if (!dest) return fail(dest.error());
  // Stays empty when the current folder is chosen again, so saving it below also withdraws a move
  // recorded earlier.
  std::optional<fs::path> pending;
  if (!same_location(state.current_dir, *dest)) {
    if (auto refusal = check_cache_move(state.current_dir, *dest)) return fail(*refusal);
    if (auto identical = cache_dirs_identical(state.current_dir, *dest); !identical) return fail(identical.error());
    std::error_code ec;
    // The folder must exist before the write check can put its probe there; one that already
    // exists is accepted.
    fs::create_directories(*dest, ec);
    if (ec) return fail(with_cause(texts::kCacheDestCreate, os_error_text(ec)));
    TRY_STATUS(write_check(*dest));
    pending = *dest;
  }
  // Saved before memory changes: if saving fails, the function returns with the pending folder in
  // memory as it was.
  TRY_STATUS(save_cache_location(state, state.current_dir, pending));
  state.pending_dir = pending;
  return cache_location_status(state);
}

void register_cache_commands(CommandTable& table) {
  table.set("get_cache_config", [](CommandContext& c) { return get_cache_config(c.state<CacheConfig>()); });
  table.set("set_cache_config", [](CommandContext& c) -> Result<Json> {
    // Both numbers are checked before either is applied, so a bad age cannot leave a new size
    // behind.
    auto size = c.args.u64("maxSizeMb");
    if (!size) return fail(size.error());
    auto age = c.args.u64("maxAgeDays");
    if (!age) return fail(age.error());
    return set_cache_config(c.state<CacheConfig>(), *size, *age);
  });
  table.set("get_cache_stats", [](CommandContext&) -> Result<Json> { return cache_stats(cache_root()); });
  table.set("clear_cache", [](CommandContext&) { return clear_cache(); });
  table.set("get_cache_location", [](CommandContext&) { return get_cache_location(); });
  table.set("set_cache_location", [](CommandContext& c) -> Result<Json> {
    // Two layers: the outer one fails on an unusable argument, while the inner one is empty when
    // no folder was given, which selects the default.
    auto directory = c.args.optional_string("directory");
    if (!directory) return fail(directory.error());
    return set_cache_location(*directory);
  });
}

}  // namespace tarvilo
