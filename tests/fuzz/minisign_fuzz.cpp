// The minisign readers of the updater: base64, the public key setting and the
// signature a manifest carries, then verification against a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fixed_key.h"
#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::updater;
  static const PublicKey key = *parse_public_key(tarvilo::fuzz::fixed_key().public_key_setting());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto raw = base64_decode(text)) (void)base64_encode(*raw);
  (void)parse_public_key(text);
  if (auto sig = parse_signature(text)) {
    (void)verify_signature(key, *sig, tarvilo::fuzz::kSignedData);
    (void)verify_signature(key, *sig, text);
  }
  return 0;
}
