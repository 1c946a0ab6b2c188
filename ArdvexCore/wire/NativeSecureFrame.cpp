/*
 * Seals and opens AES-256-GCM datagrams in two layouts: one names a session and a sequence, the
 * other carries a random nonce under a static key. The forms that write into a caller's buffer
 * test the hardware answer, the lengths and any overlap before the cipher runs. Cipher contexts
 * come from the calling thread's cache, or from the caller itself. The hardware answer and the
 * installed probe are the state shared between threads here. A receiver peeks at the header to
 * choose a session, then opens the frame under it.
 */
#include "ArdvexCore/wire/NativeSecureFrame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/ThreadCipherCache.h"
#include "platform/host/AesHardwareProbe.h"

namespace ardvex::wire::NativeSecureFrame {
namespace {

using platform::ThreadCipherCache;

// The probe's answer: -1 until asked, then 0 or 1. The mutex only guards the
// first question (and the test seam); afterwards every call is one load.
std::atomic<int> cachedAnswer{-1};
std::mutex probeMutex;
// Not owned: an installed probe must stay alive until it is replaced. Read and written only under
// probeMutex.
const platform::AesHardwareProbe* installedProbe = nullptr;

// Legacy frames have no session identifier; their contexts are found by key
// alone under this hint.
constexpr uint64_t kLegacyHint = 0;

// Sealing and opening both build the nonce here, so a change of layout makes frames from an
// unchanged peer fail their tag check. Example: session 0x1122334455667788 with sequence 1 gives
// 88 77 66 55, then 01 and seven zero bytes.
std::array<uint8_t, kNonceBytes> sessionNonce(uint64_t sessionID, uint64_t sequence) {
  std::array<uint8_t, kNonceBytes> nonce{};
  ByteWriter writer(nonce);
  writer.u32le(static_cast<uint32_t>(sessionID));
  writer.u64le(sequence);
  return nonce;
}

// Two ranges share a byte exactly when each starts before the other ends, so ranges that merely
// touch do not overlap. std::less gives a total order even for pointers into unrelated buffers,
// where a plain < is unspecified.
bool overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  auto lessA = std::less<const uint8_t*>();
  return lessA(a.data(), b.data() + b.size()) && lessA(b.data(), a.data() + a.size());
}

}  // namespace

bool isHardwareAESAvailable() {
  int answer = cachedAnswer.load(std::memory_order_acquire);
  if (answer >= 0) return answer == 1;
  std::lock_guard lock(probeMutex);
  // Asked again under the lock, because another thread may have stored the answer while this one
  // waited. Relaxed is enough here: the mutex already orders the two.
  answer = cachedAnswer.load(std::memory_order_relaxed);
  if (answer < 0) {
    static const platform::CpuAesHardwareProbe processor;
    const platform::AesHardwareProbe& probe = installedProbe != nullptr ? *installedProbe : processor;
    answer = probe.hasAesHardware() ? 1 : 0;
    cachedAnswer.store(answer, std::memory_order_release);
  }
  return answer == 1;
}

void setHardwareProbeForTesting(const platform::AesHardwareProbe* probe) {
  std::lock_guard lock(probeMutex);
  installedProbe = probe;
  // Sends the next caller back through the mutex, where it sees the new pointer. A call that has
  // already loaded the old answer finishes with it.
  cachedAnswer.store(-1, std::memory_order_release);
}

// The result covers the cipher contexts and the random draw only. The hardware answer is cached
// but not reported, so true does not promise that a later seal succeeds.
bool warmUpThread() {
  // The probe too: its first question takes a mutex, which a realtime
  // thread must not wait on during its first seal.
  (void)isHardwareAESAvailable();
  std::array<uint8_t, kNonceBytes> scratch{};
  // Also the thread's first draw from the random generator, which sets up
  // its per-thread state.
  return ThreadCipherCache::warmUp() && platform::fillSecureRandom(scratch);
}

std::optional<size_t> sealSessionFrame(std::span<const uint8_t> plaintext, uint64_t sessionID,
                                       platform::Aes256Gcm& cipher, uint64_t sequence, std::span<uint8_t> out) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  const size_t frameBytes = plaintext.size() + kSessionFrameOverhead;
  // The first test catches a sum that wrapped past the largest size_t. The length test must come
  // before the overlap test, since out.first(frameBytes) is valid only when `out` is that long.
  if (frameBytes < plaintext.size() || out.size() < frameBytes || overlaps(plaintext, out.first(frameBytes))) {
    return std::nullopt;
  }
  // The header has to be in `out` before sealing, because the cipher authenticates it from there.
  // If sealing then fails, these 17 bytes stay written, so go by the result and not by the buffer.
  ByteWriter header(out.first(kSessionHeaderBytes));
  header.u8(kSessionFrameType);
  header.u64le(sessionID);
  header.u64le(sequence);
  const auto nonce = sessionNonce(sessionID, sequence);
  // For 100 bytes of plaintext the ciphertext fills bytes 17 to 116 and the tag bytes 117 to 132,
  // a frame of 133.
  if (!cipher.seal(nonce, out.first(kSessionHeaderBytes), plaintext, out.subspan(kSessionHeaderBytes, plaintext.size()),
                   out.subspan(kSessionHeaderBytes + plaintext.size()).first<kTagBytes>())) {
    return std::nullopt;
  }
  return frameBytes;
}

std::optional<size_t> sealSessionFrame(std::span<const uint8_t> plaintext, const NativeSecureSession& session,
                                       uint64_t sequence, std::span<uint8_t> out) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  platform::Aes256Gcm* cipher = ThreadCipherCache::keyed(session.key(), session.cipherSerial());
  if (cipher == nullptr) return std::nullopt;
  return sealSessionFrame(plaintext, session.id(), *cipher, sequence, out);
}

std::optional<std::vector<uint8_t>> sealSessionFrame(std::span<const uint8_t> plaintext,
                                                     const NativeSecureSession& session, uint64_t sequence) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  std::vector<uint8_t> frame(plaintext.size() + kSessionFrameOverhead);
  if (!sealSessionFrame(plaintext, session, sequence, frame)) return std::nullopt;
  return frame;
}

// The length test also guards the read of frame[0]. What comes back is unauthenticated until
// openSessionFrame succeeds: good for choosing a session, not for recording a sequence.
std::optional<SessionHeader> peekSessionHeader(std::span<const uint8_t> frame) {
  if (frame.size() < kSessionFrameOverhead || frame[0] != kSessionFrameType) return std::nullopt;
  ByteReader reader(frame.subspan(1));
  SessionHeader header{};
  header.sessionID = reader.u64le();
  header.sequence = reader.u64le();
  return header;
}

std::optional<OpenedSessionFrameView> openSessionFrame(std::span<const uint8_t> frame, uint64_t sessionID,
                                                       platform::Aes256Gcm& cipher, std::span<uint8_t> plaintextOut) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  std::optional<SessionHeader> header = peekSessionHeader(frame);
  if (!header || header->sessionID != sessionID) return std::nullopt;
  // Cannot go below zero: peekSessionHeader has already refused frames under 33 bytes. A frame of
  // exactly 33 opens to an empty plaintext.
  const size_t plaintextBytes = frame.size() - kSessionFrameOverhead;
  if (plaintextOut.size() < plaintextBytes) return std::nullopt;
  std::span<const uint8_t> ciphertext = frame.subspan(kSessionHeaderBytes, plaintextBytes);
  std::span<uint8_t> out = plaintextOut.first(plaintextBytes);
  // Equal starts are enough to prove an exact match, as both spans are plaintextBytes long.
  const bool inPlace = !out.empty() && out.data() == ciphertext.data();
  // A shifted output could overwrite ciphertext that is still to be read, or the header or tag.
  if (!inPlace && overlaps(out, frame)) return std::nullopt;
  const auto nonce = sessionNonce(header->sessionID, header->sequence);
  // Opening in place overwrites only the ciphertext, never the tag after it.
  if (!cipher.open(nonce, frame.first(kSessionHeaderBytes), ciphertext, frame.last<kTagBytes>(), out)) {
    return std::nullopt;
  }
  return OpenedSessionFrameView{out, header->sessionID, header->sequence};
}

std::optional<OpenedSessionFrameView> openSessionFrame(std::span<const uint8_t> frame,
                                                       const NativeSecureSession& session,
                                                       std::span<uint8_t> plaintextOut) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  // Checked before the cache is consulted, so a frame for another session costs no cipher lookup.
  // The form called below peeks again for itself.
  std::optional<SessionHeader> header = peekSessionHeader(frame);
  if (!header || header->sessionID != session.id()) return std::nullopt;
  platform::Aes256Gcm* cipher = ThreadCipherCache::keyed(session.key(), session.cipherSerial());
  if (cipher == nullptr) return std::nullopt;  // nothing decrypted, nothing to wipe
  return openSessionFrame(frame, session.id(), *cipher, plaintextOut);
}

std::optional<OpenedSessionFrame> openSessionFrame(std::span<const uint8_t> frame, const NativeSecureSession& session) {
  // Needed before the subtraction: a 10-byte frame would otherwise wrap round and ask for an
  // enormous vector.
  if (frame.size() < kSessionFrameOverhead) return std::nullopt;
  std::vector<uint8_t> plaintext(frame.size() - kSessionFrameOverhead);
  std::optional<OpenedSessionFrameView> opened = openSessionFrame(frame, session, plaintext);
  if (!opened) return std::nullopt;
  // Only the two numbers are taken from `opened`; its span points into the vector that is moved
  // here.
  return OpenedSessionFrame{std::move(plaintext), opened->sessionID, opened->sequence};
}

std::optional<size_t> sealLegacy(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key,
                                 std::span<uint8_t> out) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  const size_t boxBytes = plaintext.size() + kLegacyBoxOverhead;
  if (boxBytes < plaintext.size() || out.size() < boxBytes || overlaps(plaintext, out.first(boxBytes))) {
    return std::nullopt;
  }
  // The nonce is drawn straight into its place in the box, so the one used is the one sent. With
  // 20 bytes of plaintext: nonce 0 to 11, ciphertext 12 to 31, tag 32 to 47.
  std::span<uint8_t, kNonceBytes> nonce = out.first<kNonceBytes>();
  // Must stop here on failure: sealing with an unfilled nonce could repeat one under the same key,
  // which breaks GCM.
  if (!platform::fillSecureRandom(nonce)) return std::nullopt;
  if (!ThreadCipherCache::seal(key, kLegacyHint, nonce, {}, plaintext, out.subspan(kNonceBytes, plaintext.size()),
                               out.subspan(kNonceBytes + plaintext.size()).first<kTagBytes>())) {
    return std::nullopt;
  }
  return boxBytes;
}

std::optional<std::vector<uint8_t>> sealLegacy(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  std::vector<uint8_t> box(plaintext.size() + kLegacyBoxOverhead);
  if (!sealLegacy(plaintext, key, box)) return std::nullopt;
  return box;
}

// Copies without checking the box, so even an empty one gives a one-byte frame; openLegacy refuses
// frames under 29 bytes.
std::vector<uint8_t> frameLegacy(std::span<const uint8_t> box) {
  std::vector<uint8_t> frame(box.size() + 1);
  frame[0] = kLegacyFrameType;
  std::copy(box.begin(), box.end(), frame.begin() + 1);
  return frame;
}

std::optional<size_t> sealLegacyFrame(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key,
                                      std::span<uint8_t> out) {
  // An empty `out` has no byte 0 and no valid subspan(1).
  if (out.empty()) return std::nullopt;
  std::optional<size_t> boxBytes = sealLegacy(plaintext, key, out.subspan(1));
  if (!boxBytes) return std::nullopt;
  // Written only once the box is sealed in place behind it, so a failure leaves this byte as it
  // was.
  out[0] = kLegacyFrameType;
  return *boxBytes + 1;
}

std::optional<std::vector<uint8_t>> sealLegacyFrame(std::span<const uint8_t> plaintext,
                                                    const platform::SymmetricKey& key) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  std::vector<uint8_t> frame(plaintext.size() + kLegacyFrameOverhead);
  if (!sealLegacyFrame(plaintext, key, frame)) return std::nullopt;
  return frame;
}

LegacySealedBox legacySealedBox(std::span<const uint8_t> box) {
  if (box.size() < kLegacyBoxOverhead) throw IncorrectParameterSizeError();
  LegacySealedBox sealed{};
  std::copy_n(box.begin(), kNonceBytes, sealed.nonce.begin());
  // A box of exactly 28 bytes leaves an empty ciphertext; the size test above keeps these two
  // iterators in order.
  sealed.ciphertext.assign(box.begin() + kNonceBytes, box.end() - kTagBytes);
  std::copy_n(box.end() - kTagBytes, kTagBytes, sealed.tag.begin());
  return sealed;
}

// Uses the same hint and empty AAD as sealLegacy, so a box made there opens here once split.
std::optional<std::vector<uint8_t>> openLegacySealedBox(const LegacySealedBox& box, const platform::SymmetricKey& key) {
  if (!isHardwareAESAvailable()) return std::nullopt;
  std::vector<uint8_t> plaintext(box.ciphertext.size());
  if (!ThreadCipherCache::open(key, kLegacyHint, box.nonce, {}, box.ciphertext, box.tag, plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

std::optional<std::span<uint8_t>> openLegacyBox(std::span<const uint8_t> box, const platform::SymmetricKey& key,
                                                std::span<uint8_t> plaintextOut) {
  if (!isHardwareAESAvailable() || box.size() < kLegacyBoxOverhead) return std::nullopt;
  const size_t plaintextBytes = box.size() - kLegacyBoxOverhead;
  if (plaintextOut.size() < plaintextBytes) return std::nullopt;
  std::span<uint8_t> out = plaintextOut.first(plaintextBytes);
  // Unlike openSessionFrame there is no in-place case: output starting exactly at the ciphertext
  // is refused too.
  if (overlaps(out, box)) return std::nullopt;
  std::array<uint8_t, kTagBytes> tag{};
  std::copy_n(box.end() - kTagBytes, kTagBytes, tag.begin());
  if (!ThreadCipherCache::open(key, kLegacyHint, box.first<kNonceBytes>(), {},
                               box.subspan(kNonceBytes, plaintextBytes), tag, out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::span<uint8_t>> openLegacy(std::span<const uint8_t> frame, const platform::SymmetricKey& key,
                                             std::span<uint8_t> plaintextOut) {
  if (frame.size() < kLegacyFrameOverhead || frame[0] != kLegacyFrameType) return std::nullopt;
  return openLegacyBox(frame.subspan(1), key, plaintextOut);
}

std::optional<std::vector<uint8_t>> openLegacy(std::span<const uint8_t> frame, const platform::SymmetricKey& key) {
  // Repeats the length test of the form below because the subtraction comes first. A 29-byte frame
  // that opens gives an empty vector, which is distinct from nullopt.
  if (frame.size() < kLegacyFrameOverhead) return std::nullopt;
  std::vector<uint8_t> plaintext(frame.size() - kLegacyFrameOverhead);
  if (!openLegacy(frame, key, plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace ardvex::wire::NativeSecureFrame
