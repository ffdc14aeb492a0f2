// SipHash-1-3 with a zero key: the fast non-cryptographic hash of cache keys
// and folder fingerprints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvilo {

class SipHasher13 {
 public:
  SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(const void* data, size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u32(uint32_t v) { write(&v, 4); }  // little-endian host
  void write_u64(uint64_t v) { write(&v, 8); }
  void write_i64(int64_t v) { write(&v, 8); }
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t ntail_ = 0;
  size_t length_ = 0;
  void compress(uint64_t m);
};

uint64_t siphash13(std::string_view bytes);
// 16 lower-case hex digits.
std::string hex16(uint64_t v);

}  // namespace tarvilo
