/*
 * Parses minisign public keys and signatures and verifies Ed25519 signatures over bytes in memory
 * or over a file. Both parsers bring their input to plain text with file_text, split it with
 * lines_of and cut the decoded binary line at fixed offsets. Both verify functions choose the
 * signed message, which is the data itself or its BLAKE2b hash, and end in check_signed. That
 * helper relies on its callers having started libsodium through sodium_ready.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/os_error.h"

namespace tarvilo::updater {

namespace {

// sodium_init returns 0 on the first start, 1 when already started and -1 on failure. The static
// runs it once, also with several threads, and a failure is remembered.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Texts of the key and signature files begin with a comment line; a bare
// base64 value (the build setting, the manifest's field) is decoded first.
Result<std::string> file_text(std::string_view value) {
  if (value.starts_with("untrusted comment:")) return std::string(value);
  auto decoded = base64_decode(value);
  if (!decoded) return fail(decoded.error());
  // Valid base64 of something else decodes without error, so the comment line is what tells a
  // minisign text apart.
  if (!decoded->starts_with("untrusted comment:")) return fail("not a minisign text: the comment line is missing");
  return decoded;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium cannot start");
  // Four characters carry three bytes, and the extra 3 cover the division rounding down. A
  // 56-character key line gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks inside the text are skipped. Because an end pointer is passed, libsodium reports
  // success even when it stops at a foreign character, so end must also be compared with the end
  // of the input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64");
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes a terminating null, which is dropped here: 3 bytes reserve 5
  // characters and yield 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  if (setting.empty()) return fail("no update-signing public key is configured");
  auto text = file_text(setting);
  if (!text) return fail("invalid update public key: " + text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2) return fail("invalid update public key: the key line is missing");
  auto raw = base64_decode(lines[1]);
  // The line holds 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all; the copies below
  // depend on that exact size.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("invalid update public key: not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view value) {
  auto text = file_text(value);
  if (!text) return fail("invalid signature: " + text.error());
  auto lines = lines_of(*text);
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // signature over it.
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) return fail("invalid signature: incomplete");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return fail("invalid signature: bad signature line");
  Signature sig;
  // Only the case of the second letter differs: "ED" signs a hash of the data, "Ed" the data
  // itself.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail("invalid signature: unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix, because the global signature covers only the comment's text.
  sig.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("invalid signature: bad trusted comment signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

namespace {

Status check_signed(const PublicKey& key, const Signature& sig, const unsigned char* message, size_t len) {
  // The id comparison only gives a clearer error early; the cryptographic checks below decide.
  if (sig.key_id != key.key_id) return fail("the package was signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), message, len, key.key.data()) != 0)
    return fail("the package signature does not verify");
  // The signed bytes are the 64 signature bytes followed by the comment, which ties the comment to
  // this one signature, so it cannot be exchanged for another's.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return ok();
}

}  // namespace

Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return fail("libsodium cannot start");
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return check_signed(key, sig, bytes, data.size());
  // 64 bytes, the BLAKE2b-512 length. The file variant must use the same length, or the two would
  // disagree on the same data.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
  return check_signed(key, sig, hash, sizeof hash);
}

Status verify_file_signature(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("libsodium cannot start");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the package: " + os_error_text(errno));
  // Ed25519 needs the whole message in one piece here, so the file is read into memory.
  if (!sig.prehashed) {
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return verify_signature(key, sig, all);
  }
  // Prehashed signatures let a large package be checked without holding it.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  // The last, short read sets the fail state but still delivers bytes, so gcount keeps the loop
  // going for them. A file of 100000 bytes is hashed as 65536 and 34464, and the next read returns
  // 0 and ends it.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  // Tells a read error from the normal end of file, which would otherwise look alike.
  if (in.bad()) return fail("cannot read the package");
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signed(key, sig, hash, sizeof hash);
}

}  // namespace tarvilo::updater
