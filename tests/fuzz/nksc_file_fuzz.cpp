// An NKSC file as NX Studio or anyone else may have left it, through the
// whole write: the packet, the history, the backup and the replacement.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "fuzz/scratch_file.h"
#include "nikon/nksc_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  namespace fs = std::filesystem;
  static fuzz::ScratchFolder scratch;
  static bool made = [] {
    fs::create_directories(scratch.path() / "NKSC_PARAM");
    scratch.write("F.NEF", reinterpret_cast<const uint8_t*>("nef"), 3);
    return true;
  }();
  (void)made;
  scratch.write("NKSC_PARAM/F.NEF.nksc", data, size);
  NkscQueries q;
  q.full_size = [](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> { return std::make_pair(60u, 40u); };
  q.auto_white_balance = [](const fs::path&) -> Result<std::pair<uint32_t, double>> { return std::make_pair(5000u, 0.0); };
  Sidecar s;
  s.rating = 4;
  s.transform.crop = CropRect{0, 0, 1, 1};
  (void)write_nksc(scratch.path() / "F.NEF", NkscRatingLabel{std::make_pair(1u, std::string("Red")), 4}, s, q);
  std::error_code ec;
  fs::remove_all(scratch.path() / "tarvilo", ec);
  return 0;
}
