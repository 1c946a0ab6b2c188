#include "platform/crypto/Aes256Gcm.h"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ardvex::platform {
namespace {

// Fetched once for the process. Passing the cipher again on every init would
// make OpenSSL free and re-create the provider context, so after the first
// init only the key or the nonce is ever passed.
const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// The tag as the cipher's one parameter. EVP_CIPHER_CTX_ctrl builds the
// same array for GET_TAG and SET_TAG before it reaches the provider; asked
// directly, each seal and open skips that translation. The provider only
// copies to or from `tag`.
std::array<OSSL_PARAM, 2> tagParameter(uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAesGcmTagBytes), OSSL_PARAM_END};
}

// The whole nonce as a parameter: the GCM provider's fixed-IV parameter
// takes all twelve bytes when given the length -1 (SIZE_MAX), as
// EVP_CTRL_AEAD_SET_IV_FIXED with -1 passes it. An init with the nonce was
// rejected for the common case: OpenSSL 3.0 asks the provider for the nonce
// length on every init, a parameter query of about 70 ns per datagram, and
// on the paced transport road at 8 channels the largest user-space item of
// the receive thread (11 % of its time).
std::array<OSSL_PARAM, 2> nonceParameter(const uint8_t* nonce) {
  // The parameter takes a non-const pointer, but setting it only copies from it.
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t*>(nonce),
                                            static_cast<size_t>(-1)),
          OSSL_PARAM_END};
}

}  // namespace

Aes256Gcm::Aes256Gcm() {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return;
  if (aes256Gcm() == nullptr || EVP_CipherInit_ex2(ctx_, aes256Gcm(), nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceBytes), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aes256Gcm::~Aes256Gcm() { EVP_CIPHER_CTX_free(ctx_); }  // also wipes the key schedule

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      keyed_(std::exchange(other.keyed_, false)),
      direction_(std::exchange(other.direction_, Direction::none)),
      nonceByParameter_(other.nonceByParameter_) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    keyed_ = std::exchange(other.keyed_, false);
    direction_ = std::exchange(other.direction_, Direction::none);
    nonceByParameter_ = other.nonceByParameter_;
  }
  return *this;
}

bool Aes256Gcm::setKey(const SymmetricKey& key) {
  keyed_ = false;
  if (ctx_ == nullptr) return false;
  keyed_ = EVP_CipherInit_ex2(ctx_, nullptr, key.bytes().data(), nullptr, 1, nullptr) == 1;
  direction_ = keyed_ ? Direction::sealing : Direction::none;
  return keyed_;
}

bool Aes256Gcm::startMessage(std::span<const uint8_t, kAesGcmNonceBytes> nonce, Direction direction) {
  if (direction == direction_ && nonceByParameter_) {
    std::array<OSSL_PARAM, 2> parameter = nonceParameter(nonce.data());
    if (EVP_CIPHER_CTX_set_params(ctx_, parameter.data()) == 1) return true;
    // A provider without it: every later nonce goes through an init.
    nonceByParameter_ = false;
  }
  direction_ = Direction::none;
  const int encrypting = direction == Direction::sealing ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypting, nullptr) != 1) return false;
  direction_ = direction;
  return true;
}

bool Aes256Gcm::seal(std::span<const uint8_t, kAesGcmNonceBytes> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertextOut,
                     std::span<uint8_t, kAesGcmTagBytes> tagOut) {
  if (!keyed_ || ciphertextOut.size() != plaintext.size() || !fitsInt(aad.size()) || !fitsInt(plaintext.size())) {
    return false;
  }
  int length = 0;
  if (!startMessage(nonce, Direction::sealing)) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx_, ciphertextOut.data(), &length, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // GCM is a stream mode: Final emits no bytes, it only finishes GHASH.
  if (EVP_EncryptFinal_ex(ctx_, ciphertextOut.data() + plaintext.size(), &length) != 1) return false;
  std::array<OSSL_PARAM, 2> tag = tagParameter(tagOut.data());
  return EVP_CIPHER_CTX_get_params(ctx_, tag.data()) == 1;
}

bool Aes256Gcm::open(std::span<const uint8_t, kAesGcmNonceBytes> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> ciphertext, std::span<const uint8_t, kAesGcmTagBytes> tag,
                     std::span<uint8_t> plaintextOut) {
  if (!keyed_ || plaintextOut.size() != ciphertext.size() || !fitsInt(aad.size()) || !fitsInt(ciphertext.size())) {
    return false;
  }
  int length = 0;
  // The parameter takes a non-const pointer, but setting it only copies from it.
  std::array<OSSL_PARAM, 2> expected = tagParameter(const_cast<uint8_t*>(tag.data()));
  bool ok = startMessage(nonce, Direction::opening) &&
            (aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (ciphertext.empty() || EVP_DecryptUpdate(ctx_, plaintextOut.data(), &length, ciphertext.data(),
                                                     static_cast<int>(ciphertext.size())) == 1) &&
            EVP_CIPHER_CTX_set_params(ctx_, expected.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx_, plaintextOut.data() + ciphertext.size(), &length) == 1;
  if (!ok && !plaintextOut.empty()) std::memset(plaintextOut.data(), 0, plaintextOut.size());
  return ok;
}

}  // namespace ardvex::platform
