#include "cache/cache_root.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "cache/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  // No home at all (a bare service account): a folder of our own uid keeps
  // the cache per-user even then.
  return fs::path("/tmp") / ("tarvilo-" + std::to_string(getuid()));
}

std::atomic<const fs::path*> g_cache_root{nullptr};
std::mutex g_cache_root_set;

}  // namespace

fs::path xdg_base_dir(const char* env_name, const char* home_fallback) {
  if (const char* v = std::getenv(env_name); v && v[0] == '/') return v;
  return home_dir() / home_fallback;
}

fs::path default_cache_dir() { return xdg_base_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier / kCacheFolderName; }

fs::path cache_root() {
  if (const fs::path* p = g_cache_root.load(std::memory_order_acquire)) return *p;
  return default_cache_dir();
}

Status set_cache_root_path(const fs::path& dir) {
  std::lock_guard lock(g_cache_root_set);
  if (g_cache_root.load(std::memory_order_acquire)) return fail(std::string(texts::kCacheRootAlreadySet));
  // Never freed: readers hold no lock and the value lives for the process.
  g_cache_root.store(new fs::path(dir), std::memory_order_release);
  return ok();
}

bool cache_root_is_set() { return g_cache_root.load(std::memory_order_acquire) != nullptr; }

}  // namespace tarvilo
