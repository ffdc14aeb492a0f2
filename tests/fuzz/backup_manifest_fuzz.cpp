// The manifest of a nested backup: its JSON shape, and the folder names of
// every entry (plain or escaped), which must write back into an entry that
// reads as the same names. The whole input is also read as one entry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup_manifest.h"

namespace {

void check_entry(std::string_view entry) {
  auto names = tarvilo::manifest_entry_names(entry);
  if (!names) return;
  std::filesystem::path relative;
  for (const std::string& name : *names) relative /= name;
  auto again = tarvilo::manifest_entry_names(tarvilo::manifest_entry(relative));
  if (!again || *again != *names) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = tarvilo::parse_backup_manifest(text)) {
    for (const std::string& entry : manifest->folders) check_entry(entry);
    (void)tarvilo::backup_manifest_text(manifest->folders);
  }
  check_entry(text);
  return 0;
}
