// Minisign signatures (Ed25519), the format update packages are signed in.
// The public key is a build setting: base64 of the two-line key file text.
// A manifest carries each package's signature as base64 of the .sig text.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted comment
};

Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The build setting's form (base64 of the key file) or the key file text.
Result<PublicKey> parse_public_key(std::string_view setting);
// The .sig text, or base64 of it as manifests carry it.
Result<Signature> parse_signature(std::string_view text);

// Verifies data (or the file's bytes) against the signature and the key:
// the key id, the signature itself and the trusted comment's signature.
Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data);
Status verify_file_signature(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace tarvilo::updater
