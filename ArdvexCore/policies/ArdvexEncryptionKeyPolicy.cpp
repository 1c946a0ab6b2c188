/*
 * Chooses a connection's key source by a fixed precedence and compares the encryption switches of
 * both sides.
 */
#include "ArdvexCore/policies/ArdvexEncryptionKeyPolicy.h"

namespace ardvex {

ArdvexEncryptionKeySource ArdvexEncryptionKeyPolicy::keySource(bool encryptionEnabled, bool hasPassword,
                                                                bool hasEphemeralKey) {
  if (!encryptionEnabled) return ArdvexEncryptionKeySource::none;
  if (hasPassword) return ArdvexEncryptionKeySource::password;
  if (hasEphemeralKey) return ArdvexEncryptionKeySource::ephemeral;
  // Encryption is on but no key exists, so none does not by itself mean that encryption is off.
  return ArdvexEncryptionKeySource::none;
}

bool ArdvexEncryptionHandshakePolicy::isMismatch(bool localEncryption, bool peerEncryption) {
  return localEncryption != peerEncryption;
}

}  // namespace ardvex
