#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "ArdvexCore/wire/NativeSecureSession.h"
#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/SymmetricKey.h"

namespace ardvex::platform {
class AesHardwareProbe;
}

namespace ardvex::wire {

// Sealed frames: AES-256-GCM around a complete datagram. The first byte
// tells them from plain datagrams.
//
// Version-2 session frame (integers little-endian):
//
//   0      1     9          17             17+n    33+n
//   +------+-----+----------+--------------+-------+
//   | 0xE6 | sid | sequence | ciphertext n | tag16 |
//   +------+-----+----------+--------------+-------+
//   sid: the sealing session's id (u64); sequence: u64, one per frame.
//   AAD = the 17 header bytes. The 12-byte GCM nonce is not sent: it is
//   the low 32 bits of sid (u32 LE) ‖ sequence (u64 LE), so it never repeats
//   while the sender never repeats a sequence under one session.
//
// Legacy frame:
//
//   0      1        13             13+n    29+n
//   +------+--------+--------------+-------+
//   | 0xE5 | nonce  | ciphertext n | tag16 |      no AAD
//   +------+--------+--------------+-------+
//   Bytes 1 to the end (random 12-byte nonce ‖ ciphertext ‖ tag) are the
//   "legacy box".
//
// Every seal and open returns nothing on any failure and logs nothing; a
// failed open changes no state. All run on any thread at the same time (the
// receive thread, the engine's sending thread and the transport queue): each
// thread seals with its own cached cipher contexts, so none waits for
// another. The forms that write into a caller's buffer allocate nothing once
// the calling thread is warm (see warmUpThread); they are the ones for the
// realtime paths.
namespace NativeSecureFrame {

inline constexpr uint8_t kLegacyFrameType = 0xE5;
inline constexpr uint8_t kSessionFrameType = 0xE6;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSessionHeaderBytes = 17;
inline constexpr size_t kSessionFrameOverhead = kSessionHeaderBytes + kTagBytes;  // 33
inline constexpr size_t kLegacyBoxOverhead = kNonceBytes + kTagBytes;             // 28
inline constexpr size_t kLegacyFrameOverhead = 1 + kLegacyBoxOverhead;            // 29

struct SessionHeader {
  uint64_t sessionID;
  uint64_t sequence;
  bool operator==(const SessionHeader&) const = default;
};

struct OpenedSessionFrame {
  std::vector<uint8_t> plaintext;
  uint64_t sessionID;
  uint64_t sequence;
};

// The result of opening into a caller's buffer: `plaintext` is the written
// part of that buffer.
struct OpenedSessionFrameView {
  std::span<uint8_t> plaintext;
  uint64_t sessionID;
  uint64_t sequence;
};

// nonce ‖ ciphertext ‖ tag, split.
struct LegacySealedBox {
  std::array<uint8_t, kNonceBytes> nonce;
  std::vector<uint8_t> ciphertext;
  std::array<uint8_t, kTagBytes> tag;
};

// Thrown by legacySealedBox for a box shorter than nonce and tag.
class IncorrectParameterSizeError : public std::invalid_argument {
 public:
  IncorrectParameterSizeError() : std::invalid_argument("incorrect parameter size") {}
};

// Whether the processor has AES instructions. Asked once per process, on
// first use; concurrent first callers wait for the one answer, later calls
// read the cached answer. When false, every seal and open gives nothing.
bool isHardwareAESAvailable();

// Creates the calling thread's cipher contexts now and asks the hardware
// probe, so that its first seal or open neither allocates nor waits.
// Realtime threads call it before they start.
bool warmUpThread();

// --- Version-2 session frames. ---

// Seals `plaintext` into `out`, which needs plaintext.size() + 33 bytes and
// must not overlap it; gives the frame's length. Called on the engine's
// sending thread and the transport queue.
std::optional<size_t> sealSessionFrame(std::span<const uint8_t> plaintext, const NativeSecureSession& session,
                                       uint64_t sequence, std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> sealSessionFrame(std::span<const uint8_t> plaintext,
                                                     const NativeSecureSession& session, uint64_t sequence);

// Opens a v2 frame sealed under `session` into `plaintextOut`, which needs
// frame.size() − 33 bytes; it may be exactly the ciphertext's bytes in the
// frame (frame.data() + 17) for opening in place, and must not otherwise
// overlap the frame. Fails without decrypting (and without touching
// `plaintextOut`) when the frame's identifier is not the session's. When the
// tag check fails `plaintextOut` is zeroed, so no unauthenticated byte is
// left behind; opened in place, the frame's ciphertext is then gone. Offer
// the sequence to the session's replay window only after this succeeded: a
// forged frame must never move the window. Called on the receive thread.
std::optional<OpenedSessionFrameView> openSessionFrame(std::span<const uint8_t> frame,
                                                       const NativeSecureSession& session,
                                                       std::span<uint8_t> plaintextOut);
std::optional<OpenedSessionFrame> openSessionFrame(std::span<const uint8_t> frame, const NativeSecureSession& session);

// As the two above, with the calling thread's context already keyed for the
// session `sessionID` names (platform::ThreadCipherCache::find or keyed,
// under the session's cipherSerial()): for a caller that keeps its sessions
// under a lock and would otherwise copy a key out of it for every datagram.
std::optional<size_t> sealSessionFrame(std::span<const uint8_t> plaintext, uint64_t sessionID,
                                       platform::Aes256Gcm& cipher, uint64_t sequence, std::span<uint8_t> out);
std::optional<OpenedSessionFrameView> openSessionFrame(std::span<const uint8_t> frame, uint64_t sessionID,
                                                       platform::Aes256Gcm& cipher, std::span<uint8_t> plaintextOut);

// The identifier and sequence of anything shaped like a v2 frame (at least
// 33 bytes, first byte 0xE6), without cryptography, so the receiver can
// choose the session before opening.
std::optional<SessionHeader> peekSessionHeader(std::span<const uint8_t> frame);

// --- Legacy frames, under a caller's static key. ---

// The legacy box (random nonce ‖ ciphertext ‖ tag) into `out`, which needs
// plaintext.size() + 28 bytes; gives its length.
std::optional<size_t> sealLegacy(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key,
                                 std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> sealLegacy(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key);

// 0xE5 followed by the box.
std::vector<uint8_t> frameLegacy(std::span<const uint8_t> box);

// sealLegacy then frameLegacy; `out` needs plaintext.size() + 29 bytes.
std::optional<size_t> sealLegacyFrame(std::span<const uint8_t> plaintext, const platform::SymmetricKey& key,
                                      std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> sealLegacyFrame(std::span<const uint8_t> plaintext,
                                                    const platform::SymmetricKey& key);

// Splits a legacy box (copied). Throws IncorrectParameterSizeError below 28
// bytes: the only operation here that throws.
LegacySealedBox legacySealedBox(std::span<const uint8_t> box);
std::optional<std::vector<uint8_t>> openLegacySealedBox(const LegacySealedBox& box, const platform::SymmetricKey& key);

// Opens a legacy box (without the type byte) into `plaintextOut`, which
// needs box.size() − 28 bytes. Nothing below 28 bytes; never throws.
std::optional<std::span<uint8_t>> openLegacyBox(std::span<const uint8_t> box, const platform::SymmetricKey& key,
                                                std::span<uint8_t> plaintextOut);

// Opens a legacy frame (at least 29 bytes, first byte 0xE5).
std::optional<std::span<uint8_t>> openLegacy(std::span<const uint8_t> frame, const platform::SymmetricKey& key,
                                             std::span<uint8_t> plaintextOut);
std::optional<std::vector<uint8_t>> openLegacy(std::span<const uint8_t> frame, const platform::SymmetricKey& key);

// Test seam: the probe whose answer the process caches from now on (nullptr
// for the processor's own), forgetting the cached answer.
void setHardwareProbeForTesting(const platform::AesHardwareProbe* probe);

}  // namespace NativeSecureFrame
}  // namespace ardvex::wire
