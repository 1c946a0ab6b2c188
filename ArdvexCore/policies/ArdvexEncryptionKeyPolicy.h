#pragma once

#include <cstdint>

namespace ardvex {

// Where a connection's encryption key comes from.
enum class ArdvexEncryptionKeySource : uint8_t { none, password, ephemeral };

// Pure rules on a connection's encryption settings; called on the
// application's main thread.
namespace ArdvexEncryptionKeyPolicy {

// `none` with encryption off; else the password when one is set; else an
// ephemeral session key when one exists; else `none`.
ArdvexEncryptionKeySource keySource(bool encryptionEnabled, bool hasPassword, bool hasEphemeralKey);

}  // namespace ArdvexEncryptionKeyPolicy

namespace ArdvexEncryptionHandshakePolicy {

// True when exactly one side has encryption on. The handshake gate rejects
// such a peer and reports kMismatchStatus with kMismatchDetail.
bool isMismatch(bool localEncryption, bool peerEncryption);

inline constexpr const char* kMismatchStatus = "Encryption mismatch";
inline constexpr const char* kMismatchDetail = "Peer encryption setting differs";

}  // namespace ArdvexEncryptionHandshakePolicy
}  // namespace ardvex
