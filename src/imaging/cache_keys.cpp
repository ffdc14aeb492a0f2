/*
 * Reads the file facts that cache names are built from and makes sure the cache folder exists,
 * with failures given as OS error texts.
 */
#include "imaging/cache_keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "cache/cache_root.h"
#include "core/os_error.h"

namespace tarvilo {

Result<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  return FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
}

Result<std::filesystem::path> ensure_cache_root() {
  auto dir = cache_root();
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls are fine.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  return dir;
}

}  // namespace tarvilo
