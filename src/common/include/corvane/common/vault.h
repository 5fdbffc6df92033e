// Opening assets sealed into a program at build time (tools/seal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane::vault {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// One AES-256-GCM sealed block: ciphertext followed by its 16-byte tag.
struct SealedAsset {
  std::string_view name;
  const unsigned char* sealed;
  std::size_t sealed_size;
  const unsigned char* nonce;
};

// The key is never stored whole: it is the XOR of two shares.
struct KeyShares {
  const unsigned char* a;
  const unsigned char* b;
};

// Decrypts a copy, compares the tag in constant time and wipes the assembled key.
// Fails with "authentication failed" when the block or key was tampered with.
Result<std::string> open(const SealedAsset& asset, const KeyShares& key);

// Overwrites a buffer's whole capacity with zeros.
void wipe(std::string& s);

}  // namespace corvane::vault
