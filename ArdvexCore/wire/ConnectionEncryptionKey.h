#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/SymmetricKey.h"

namespace ardvex::wire {

// A connection's 256-bit key from its passphrase alone, with no key
// agreement: both peers that know the passphrase get the same key (for the
// legacy frame format). Pure; any thread; logs nothing.
namespace ConnectionEncryptionKey {

// White space and newlines removed from both ends, then lower-cased
// character by character (a capital sigma is always σ, so that peers
// lowering with any library derive the same key). No Unicode composition;
// inner white space stays.
std::string normalize(std::string_view passphrase);

// HKDF-SHA256 over the normalised passphrase's UTF-8 bytes with the
// passphrase salt and info labels. Nothing for an empty or all-white-space
// passphrase.
std::optional<platform::SymmetricKey> derive(std::string_view passphrase);

}  // namespace ConnectionEncryptionKey
}  // namespace ardvex::wire
