// Unpacking an update package. The unpacker reads a path and writes a tree,
// so each input is written to a scratch file and unpacked into a fresh
// folder that is removed again; gzip reading passes plain bytes through, so
// an uncompressed tar is a valid input as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/scratch_file.h"
#include "updater/tarball.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tarvilo::fuzz::ScratchFolder scratch;
  const auto package = scratch.write("package.tar.gz", data, size);
  const auto dest = scratch.path() / "tree";
  (void)tarvilo::updater::extract_tar_gz(package, dest);
  // Whatever the package held must have landed inside the tree.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch.path(), ec))
    if (e.path() != package && e.path() != dest) std::abort();
  std::filesystem::remove_all(dest, ec);
  if (ec) std::abort();
  return 0;
}
