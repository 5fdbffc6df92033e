/*
 * Checks that a sealed test asset opens with the build's key to its exact text, and that one
 * flipped bit in either the ciphertext or the tag makes opening fail.
 */
#include "corvane/common/vault.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testvault_sealed.h"

namespace corvane::vault {
namespace {

TEST(Vault, OpensWhatTheBuildSealedAndRefusesTampering) {
  const SealedAsset* a = testvault::find_sealed("sample");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(testvault::find_sealed("other"), nullptr);
  auto plain = open(*a, testvault::sealed_key());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "sealed 中文 asset\n");
  // The plaintext begins with "sealed", so its absence from the first six stored bytes shows the
  // asset is not stored in the clear.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a->sealed), 6).find("sealed"), std::string_view::npos);

  for (std::size_t flip : {std::size_t{0}, a->sealed_size - 1}) {  // first ciphertext byte, last tag byte
    std::vector<unsigned char> copy(a->sealed, a->sealed + a->sealed_size);
    copy[flip] ^= 1;
    SealedAsset bad = *a;
    bad.sealed = copy.data();
    auto r = open(bad, testvault::sealed_key());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "authentication failed");
  }
}

}  // namespace
}  // namespace corvane::vault
