// A minisign signing key made fresh for a test run, and a small .tar.gz
// writer for packages (including ones no honest packer would write).
#pragma once
#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/minisign.h"

namespace tarvilo::testing {

// Makes signed update packages in memory for the updater tests. A TestKey draws a new key pair and
// id when built; public_key_setting gives its public half in the form the updater's configuration
// takes, and sign gives the matching signature text for a manifest. Packages go from a list of
// TarEntry through tar_bytes, which lays out the headers and padding, and gzip, which compresses
// the result; tar_gz does both. Names and links are written as given, so a test can build entries
// that an unpacker has to refuse.
struct TestKey {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::array<unsigned char, 8> id{};

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  // Both key and signature lines share this layout: two tag bytes, eight id bytes, then n bytes. A
  // public key gives 2 + 8 + 32 = 42 bytes, a signature 2 + 8 + 64 = 74.
  std::string raw(const char* alg, const unsigned char* rest, size_t n) const {
    std::string s(alg, 2);
    s.append(reinterpret_cast<const char*>(id.data()), id.size());
    s.append(reinterpret_cast<const char*>(rest), n);
    return s;
  }
  std::string hex_id() const {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    // The id is printed from its last byte to its first, as a little-endian number: bytes 01 00 00
    // 00 00 00 00 00 read 0000000000000001.
    for (int i = 7; i >= 0; --i) {
      h += digits[id[i] >> 4];
      h += digits[id[i] & 15];
    }
    return h;
  }
  // The build setting: base64 of the two-line key text.
  std::string public_key_setting() const {
    std::string text = "untrusted comment: minisign public key: " + hex_id() + "\n" +
                       updater::base64_encode(raw("Ed", pk.data(), pk.size())) + "\n";
    return updater::base64_encode(text);
  }
  // The manifest's field: base64 of the .sig text.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1700000000\tfile:update.tar.gz") const {
    unsigned char sig[64];
    // The tag written below has to match this choice: "ED" for a signature over the 64-byte hash,
    // "Ed" for one over the data itself.
    if (prehashed) {
      unsigned char hash[64];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk.data());
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
    }
    // The second signature covers the 64 raw signature bytes followed by the trusted comment,
    // without its "trusted comment: " prefix or line end, so neither can be swapped alone.
    std::string global(reinterpret_cast<const char*>(sig), 64);
    global += trusted;
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         sk.data());
    std::string text = "untrusted comment: signature from test key\n" +
                       updater::base64_encode(raw(prehashed ? "ED" : "Ed", sig, 64)) + "\ntrusted comment: " +
                       trusted + "\n" + updater::base64_encode(std::string(reinterpret_cast<char*>(gsig), 64)) + "\n";
    return updater::base64_encode(text);
  }
};

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' link
  std::string data;  // file bytes, or the link target
  unsigned mode = 0644;
};

inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Folders and links carry no data blocks, so their size has to be 0 or a reader would take the
    // next header for data.
    std::snprintf(h + 124, 12, "%011o", e.type == '0' ? static_cast<unsigned>(e.data.size()) : 0u);
    std::snprintf(h + 136, 12, "%011o", 1700000000u);
    // The checksum is summed with its own field read as eight spaces, so they must be in place
    // before the loop.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    if (e.type == '2') std::snprintf(h + 157, 100, "%s", e.data.c_str());
    // The literal is split because "\000" would be read as one octal escape; this gives "ustar", a
    // NUL and "00", eight bytes.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    if (e.type == '0') {
      out += e.data;
      // Pads data to whole 512-byte blocks: 5000 bytes leave 392 in the last block and get 120
      // zeros, while 512 bytes get none.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single Z_FINISH call write the whole stream; the string is cut
  // to the real length afterwards.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar_bytes(entries)); }

}  // namespace tarvilo::testing
