// The signing key of the updater targets and their seeds: the test key of
// the updater tests, made from a fixed seed so that seeds written by one run
// verify in the next and the mutation pass stays the same from run to run.
#pragma once
#include <sodium.h>

#include <string>

#include "updater/signing.h"

namespace tarvilo::fuzz {

inline testing::TestKey fixed_key() {
  testing::TestKey key;
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  crypto_sign_seed_keypair(key.pk.data(), key.sk.data(), seed);
  for (unsigned i = 0; i < key.id.size(); ++i) key.id[i] = static_cast<unsigned char>(0xA0 + i);
  return key;
}

// The bytes the seed signatures sign.
inline const std::string kSignedData = "tarvilo update package";

}  // namespace tarvilo::fuzz
