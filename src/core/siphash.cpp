/*
 * Computes SipHash with one mixing round per word and three at the end. Input gathers in an 8-byte
 * tail that is mixed in when full, so the hash depends on the byte sequence and not on how it was
 * split between writes.
 */
#include "core/siphash.h"

#include <cstring>

namespace tarvilo {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += len;
  while (len > 0) {
    // Bytes fill the tail from the low end, matching the little-endian word the memcpy below
    // loads.
    tail_ |= static_cast<uint64_t>(*p) << (8 * ntail_);
    ++p, --len;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    // Whole words straight from the input once aligned to the buffer.
    while (ntail_ == 0 && len >= 8) {
      uint64_t m;
      // A copy, because p may not be aligned for a 64-bit load.
      std::memcpy(&m, p, 8);
      compress(m);
      p += 8, len -= 8;
    }
  }
}

// Works on copies of the state, so more can be written afterwards and finish called again.
uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most 7 tail bytes remain, which leaves the top byte free for the length modulo 256.
  uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

std::string hex16(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  // Filled from the last digit backwards, so leading zeros stay: 255 ends in "ff" after fourteen
  // zeros.
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = digits[v & 0xf];
  return s;
}

}  // namespace tarvilo
