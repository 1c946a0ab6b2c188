#include "platform/crypto/ThreadCipherCache.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/crypto/ConstantTime.h"

namespace ardvex::platform {
namespace {

struct Entry {
  std::optional<Aes256Gcm> cipher;  // absent until first needed
  SymmetricKey key;                 // a copy, wiped with the entry
  uint64_t hint = 0;
  uint64_t lastUse = 0;

  bool keyed() const { return cipher && cipher->isKeyed(); }
};

class Cache {
 public:
  bool createAll() {
    return std::all_of(entries_.begin(), entries_.end(), [](Entry& entry) { return create(entry); });
  }

  Aes256Gcm* cipherFor(const SymmetricKey& key, uint64_t hint) {
    ++clock_;
    // A thread mostly seals or opens under one session at a time: try the
    // last one first.
    if (matches(*last_, key, hint)) {
      last_->lastUse = clock_;
      return &*last_->cipher;
    }
    Entry* victim = &entries_[0];
    for (Entry& entry : entries_) {
      if (matches(entry, key, hint)) {
        entry.lastUse = clock_;
        last_ = &entry;
        return &*entry.cipher;
      }
      // An unkeyed entry beats any keyed one; among keyed ones the least
      // recently used goes.
      if (victim->keyed() && (!entry.keyed() || entry.lastUse < victim->lastUse)) victim = &entry;
    }
    if (!create(*victim) || !victim->cipher->setKey(key)) return nullptr;
    victim->key = key;
    victim->hint = hint;
    victim->lastUse = clock_;
    last_ = victim;
    return &*victim->cipher;
  }

 private:
  static bool matches(const Entry& entry, const SymmetricKey& key, uint64_t hint) {
    // The hint is public (a session identifier); the key is compared in
    // constant time.
    return entry.keyed() && entry.hint == hint && constantTimeEqual32(entry.key.bytes(), key.bytes());
  }

  static bool create(Entry& entry) {
    if (!entry.cipher) {
      Aes256Gcm fresh;
      if (!fresh.valid()) return false;
      entry.cipher.emplace(std::move(fresh));
    }
    return true;
  }

  std::array<Entry, ThreadCipherCache::kEntries> entries_{};
  Entry* last_ = &entries_[0];
  uint64_t clock_ = 0;
};

Cache& threadCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

bool ThreadCipherCache::warmUp() { return threadCache().createAll(); }

bool ThreadCipherCache::seal(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                             std::span<uint8_t> ciphertextOut, std::span<uint8_t, kAesGcmTagBytes> tagOut) {
  Aes256Gcm* cipher = threadCache().cipherFor(key, hint);
  return cipher != nullptr && cipher->seal(nonce, aad, plaintext, ciphertextOut, tagOut);
}

bool ThreadCipherCache::open(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                             std::span<const uint8_t, kAesGcmTagBytes> tag, std::span<uint8_t> plaintextOut) {
  Aes256Gcm* cipher = threadCache().cipherFor(key, hint);
  if (cipher == nullptr) {
    std::fill(plaintextOut.begin(), plaintextOut.end(), uint8_t{0});
    return false;
  }
  return cipher->open(nonce, aad, ciphertext, tag, plaintextOut);
}

}  // namespace ardvex::platform
