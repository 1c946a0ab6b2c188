/*
 * Turns 32 raw bytes into a key pair and derives shared secrets through OpenSSL's EVP interface.
 * generate() draws random bytes and hands them to fromRawBytes(), which fills in the scalar and
 * its public half together. sharedSecret() rebuilds the OpenSSL key from the stored scalar on each
 * call, so no EVP object outlives a call. A failed step comes back as nullopt.
 */
#include "platform/crypto/X25519.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/SecureRandom.h"

namespace ardvex::platform {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PKey privateKey(std::span<const uint8_t, kX25519KeyBytes> raw) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
}

}  // namespace

std::optional<X25519PrivateKey> X25519PrivateKey::generate() {
  std::array<uint8_t, kX25519KeyBytes> raw{};
  if (!fillSecureRandom(raw)) return std::nullopt;
  std::optional<X25519PrivateKey> key = fromRawBytes(raw);
  // Runs whether or not a key came out of it, so the stack copy of the scalar never outlives the
  // call.
  secureWipe(raw);
  return key;
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRawBytes(std::span<const uint8_t> raw) {
  if (raw.size() != kX25519KeyBytes) return std::nullopt;
  X25519PrivateKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  PKey pkey = privateKey(key.raw_);
  // In: the room in the buffer. Out: the bytes written, hence the second length check below.
  size_t length = key.publicKey_.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.publicKey_.data(), &length) != 1 ||
      length != kX25519KeyBytes) {
    return std::nullopt;
  }
  return key;
}

X25519PrivateKey::~X25519PrivateKey() { secureWipe(raw_); }

std::optional<SharedSecret> X25519PrivateKey::sharedSecret(std::span<const uint8_t> peerPublicKey) const {
  if (peerPublicKey.size() != kX25519KeyBytes) return std::nullopt;
  PKey self = privateKey(raw_);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()),
            &EVP_PKEY_free);
  if (!self || !peer) return std::nullopt;
  PKeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr), &EVP_PKEY_CTX_free);
  std::array<uint8_t, kX25519KeyBytes> secret{};
  size_t length = secret.size();
  // The order is OpenSSL's: init, then peer, then derive. A failure falls through to the wipe
  // below instead of returning early.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1 && length == secret.size();
  std::optional<SharedSecret> result;
  if (ok) result.emplace(secret);
  secureWipe(secret);
  return result;
}

}  // namespace ardvex::platform
