// The stored files of the similarity area: hashes.json and the saved groups.
// Whatever parses must write back and parse again to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "similarity/hash_cache.h"
#include "similarity/jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::similarity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cache = hash_cache_from_text(text)) {
    auto again = hash_cache_from_text(hash_cache_to_text(*cache));
    if (!again || again->entries.size() != cache->entries.size()) std::abort();
  }
  if (auto state = group_state_from_text(text)) {
    auto again = group_state_from_text(group_state_to_text(*state));
    if (!again || again->groups != state->groups || again->fingerprint != state->fingerprint) std::abort();
  }
  return 0;
}
