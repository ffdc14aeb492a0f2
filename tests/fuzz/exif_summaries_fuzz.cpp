// The EXIF display forms over every field of whatever block a container
// yields: every stored type and count goes through the text forms.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exif/summaries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::exif;
  const std::span<const uint8_t> bytes(data, size);
  auto block = find_exif_block(bytes);
  if (!block) return 0;
  auto fields = read_exif_fields(*block);
  if (!fields) return 0;
  (void)exif_rows(*fields);
  (void)exif_index_entry(*fields);
  for (const auto& e : fields->ifd0.entries) (void)exif_field_text(*fields, e.tag, Group::main);
  if (fields->exif)
    for (const auto& e : fields->exif->entries) (void)exif_field_text(*fields, e.tag, Group::exif);
  return 0;
}
