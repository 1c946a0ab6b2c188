#include "platform/crypto/ThreadCipherCache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "platform/crypto/ConstantTime.h"

namespace ardvex::platform {
namespace {

std::atomic<uint64_t> nextSerial{1};

// Retired serials: slot (n % kRetiredRing) holds the n-th retirement; the
// count is published after the slot is written. Written by any thread that
// retires (rarely: on a rekey or a removed endpoint), read by every thread
// that seals or opens.
std::array<std::atomic<uint64_t>, ThreadCipherCache::kRetiredRing> retiredSerials{};
std::atomic<uint64_t> retiredCount{0};

struct Entry {
  std::optional<Aes256Gcm> cipher;  // absent until first needed
  SymmetricKey key;                 // a copy, wiped with the entry; only for keys without a serial
  uint64_t serial = 0;              // 0: named by hint and key
  uint64_t hint = 0;
  uint64_t lastUse = 0;

  bool keyed() const { return cipher && cipher->isKeyed(); }
};

class Cache {
 public:
  bool createAll() {
    return std::all_of(entries_.begin(), entries_.end(), [](Entry& entry) { return create(entry); });
  }

  Aes256Gcm* findSerial(uint64_t serial) {
    forgetRetired();
    ++clock_;
    if (last_->keyed() && last_->serial == serial) {
      last_->lastUse = clock_;
      return &*last_->cipher;
    }
    for (Entry& entry : entries_) {
      if (entry.keyed() && entry.serial == serial) {
        entry.lastUse = clock_;
        last_ = &entry;
        return &*entry.cipher;
      }
    }
    return nullptr;
  }

  Aes256Gcm* keyedSerial(const SymmetricKey& key, uint64_t serial) {
    if (Aes256Gcm* found = findSerial(serial)) return found;
    Entry* victim = victimEntry();
    if (!create(*victim) || !victim->cipher->setKey(key)) return nullptr;
    victim->key = SymmetricKey();
    victim->serial = serial;
    victim->hint = 0;
    victim->lastUse = clock_;
    last_ = victim;
    return &*victim->cipher;
  }

  Aes256Gcm* cipherFor(const SymmetricKey& key, uint64_t hint) {
    forgetRetired();
    ++clock_;
    // A thread mostly seals or opens under one session at a time: try the
    // last one first.
    if (matches(*last_, key, hint)) {
      last_->lastUse = clock_;
      return &*last_->cipher;
    }
    for (Entry& entry : entries_) {
      if (matches(entry, key, hint)) {
        entry.lastUse = clock_;
        last_ = &entry;
        return &*entry.cipher;
      }
    }
    Entry* victim = victimEntry();
    if (!create(*victim) || !victim->cipher->setKey(key)) return nullptr;
    victim->key = key;
    victim->serial = 0;
    victim->hint = hint;
    victim->lastUse = clock_;
    last_ = victim;
    return &*victim->cipher;
  }

 private:
  // An unkeyed entry beats any keyed one; among keyed ones the least
  // recently used goes.
  Entry* victimEntry() {
    Entry* victim = &entries_[0];
    for (Entry& entry : entries_) {
      if (victim->keyed() && (!entry.keyed() || entry.lastUse < victim->lastUse)) victim = &entry;
    }
    return victim;
  }

  static bool matches(const Entry& entry, const SymmetricKey& key, uint64_t hint) {
    // The hint is public (a session identifier); the key is compared in
    // constant time.
    return entry.keyed() && entry.serial == 0 && entry.hint == hint &&
           constantTimeEqual32(entry.key.bytes(), key.bytes());
  }

  static bool create(Entry& entry) {
    if (!entry.cipher) {
      Aes256Gcm fresh;
      if (!fresh.valid()) return false;
      entry.cipher.emplace(std::move(fresh));
    }
    return true;
  }

  // Re-keys with zeros, which overwrites the key schedule in place without
  // freeing (and later allocating) OpenSSL's context.
  static void wipe(Entry& entry) {
    if (!entry.keyed()) return;
    (void)entry.cipher->setKey(SymmetricKey());
    entry.cipher->forgetKey();
    entry.serial = 0;
    entry.hint = 0;
  }

  void forgetRetired() {
    const uint64_t count = retiredCount.load(std::memory_order_acquire);
    if (count == seenRetired_) return;
    bool overrun = count - seenRetired_ > ThreadCipherCache::kRetiredRing;
    for (uint64_t n = seenRetired_; !overrun && n < count; ++n) {
      const uint64_t serial = retiredSerials[n % ThreadCipherCache::kRetiredRing].load(std::memory_order_acquire);
      for (Entry& entry : entries_) {
        if (entry.serial == serial) wipe(entry);
      }
    }
    // Slots read while later retirements overwrote them may have named
    // other serials: then every serial's context goes.
    overrun = overrun || retiredCount.load(std::memory_order_acquire) - seenRetired_ > ThreadCipherCache::kRetiredRing;
    if (overrun) {
      for (Entry& entry : entries_) {
        if (entry.serial != 0) wipe(entry);
      }
    }
    seenRetired_ = count;
  }

  std::array<Entry, ThreadCipherCache::kEntries> entries_{};
  Entry* last_ = &entries_[0];
  uint64_t clock_ = 0;
  uint64_t seenRetired_ = retiredCount.load(std::memory_order_acquire);
};

Cache& threadCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

bool ThreadCipherCache::warmUp() { return threadCache().createAll(); }

uint64_t ThreadCipherCache::newSerial() { return nextSerial.fetch_add(1, std::memory_order_relaxed); }

void ThreadCipherCache::retire(uint64_t serial) {
  if (serial == 0) return;
  // Retirers are few and rare (the transport's queue, a test); the ticket
  // orders them, and a reader only reads a slot once its count is published.
  static std::atomic<uint64_t> tickets{0};
  const uint64_t ticket = tickets.fetch_add(1, std::memory_order_relaxed);
  retiredSerials[ticket % kRetiredRing].store(serial, std::memory_order_release);
  uint64_t expected = ticket;
  while (!retiredCount.compare_exchange_weak(expected, ticket + 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    expected = ticket;  // an earlier ticket has not published yet
  }
}

// Serial 0 is no serial: entries keyed by hint carry it, and must never be
// found without their key compared.
Aes256Gcm* ThreadCipherCache::find(uint64_t serial) {
  return serial == 0 ? nullptr : threadCache().findSerial(serial);
}

Aes256Gcm* ThreadCipherCache::keyed(const SymmetricKey& key, uint64_t serial) {
  return serial == 0 ? threadCache().cipherFor(key, 0) : threadCache().keyedSerial(key, serial);
}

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
