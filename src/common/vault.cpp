/*
 * Decrypts a sealed asset with AES-256-GCM through OpenSSL. The key is the byte-wise XOR of two
 * shares. The sealed bytes are the ciphertext followed by a kTagBytes tag, and they are decrypted
 * in place inside a private copy. The key is cleansed once the cipher calls end, whatever their
 * result, and any failure wipes the copy and returns the same fixed error as a too-short input.
 */
#include "corvane/common/vault.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::vault {

Result<std::string> open(const SealedAsset& asset, const KeyShares& shares) {
  if (asset.sealed_size < kTagBytes) return make_error("authentication failed");
  // n is the ciphertext length; the tag occupies the last kTagBytes bytes of buf, starting at data
  // + n.
  const std::size_t n = asset.sealed_size - kTagBytes;
  std::string buf(reinterpret_cast<const char*>(asset.sealed), asset.sealed_size);
  unsigned char key[kKeyBytes];
  for (std::size_t i = 0; i < kKeyBytes; ++i) key[i] = shares.a[i] ^ shares.b[i];

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* data = reinterpret_cast<unsigned char*>(buf.data());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, asset.nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), data, &len, data, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), data + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), data + len, &len) == 1;  // constant-time tag check inside
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    wipe(buf);
    return make_error("authentication failed");
  }
  // The tag bytes are zeroed before the resize, so the string's spare capacity keeps nothing past
  // the plaintext.
  OPENSSL_cleanse(data + n, kTagBytes);
  buf.resize(n);
  return buf;
}

void wipe(std::string& s) {
  // Clears the whole capacity rather than the size, so bytes left behind by an earlier resize are
  // covered too; a string with zero capacity is left alone.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
}

}  // namespace corvane::vault
