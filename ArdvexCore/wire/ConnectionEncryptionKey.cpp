/*
 * Derives a connection key in one pass: the passphrase is normalised, an empty result is refused,
 * and the rest goes through HKDF, so inputs differing only in letter case or outer white space
 * share a key.
 */
#include "ArdvexCore/wire/ConnectionEncryptionKey.h"

#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::wire::ConnectionEncryptionKey {

std::string normalize(std::string_view passphrase) {
  return platform::lowercasedPerCharacter(platform::trimmingWhitespaceAndNewlines(passphrase));
}

std::optional<platform::SymmetricKey> derive(std::string_view passphrase) {
  std::string normalized = normalize(passphrase);
  if (normalized.empty()) return std::nullopt;
  platform::SymmetricKey key =
      platform::hkdfSha256Key(SecurityLabels::bytes(normalized), SecurityLabels::bytes(SecurityLabels::kPassphraseSalt),
                              SecurityLabels::bytes(SecurityLabels::kPassphraseInfo));
  // Wiped while the string still owns its bytes; the caller's own passphrase text is left alone.
  platform::secureWipe({reinterpret_cast<uint8_t*>(normalized.data()), normalized.size()});
  return key;
}

}  // namespace ardvex::wire::ConnectionEncryptionKey
