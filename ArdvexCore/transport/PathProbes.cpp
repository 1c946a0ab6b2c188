/*
 * Keeps outstanding probes in a fixed table that is searched linearly. A token from makeToken is
 * filed by remember, and answer then looks it up together with its endpoint and frees the entry.
 * Several probes to one endpoint can wait side by side, since remember does not look for an
 * earlier one.
 */
#include "ArdvexCore/transport/PathProbes.h"

#include <algorithm>
#include <cstdint>

#include "platform/crypto/SecureRandom.h"

namespace ardvex::transport {

std::optional<PathProbes::Token> PathProbes::makeToken() {
  std::array<uint8_t, kTokenDigits / 2> random{};
  if (!platform::fillSecureRandom(random)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  Token token{};
  for (size_t i = 0; i < random.size(); ++i) {
    // High half first: byte 0x3A becomes '3' then 'a'. The array is filled exactly, with no
    // terminator.
    token[2 * i] = kDigits[random[i] >> 4];
    token[2 * i + 1] = kDigits[random[i] & 0x0F];
  }
  return token;
}

void PathProbes::remember(std::string_view endpointKey, const Token& token, double nowSeconds) {
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (!entry.used) {
      slot = &entry;
      break;
    }
    if (entry.sentAt < slot->sentAt) slot = &entry;
  }
  slot->used = true;
  slot->endpointKey.assign(endpointKey);
  slot->token = token;
  slot->sentAt = nowSeconds;
}

bool PathProbes::answer(std::string_view endpointKey, std::string_view token, double nowSeconds) {
  if (token.size() != kTokenDigits) return false;
  for (Entry& entry : entries_) {
    if (!entry.used || !std::equal(token.begin(), token.end(), entry.token.begin())) continue;
    // A matching token from another endpoint leaves the probe waiting, so its own endpoint can
    // still answer.
    if (entry.endpointKey != endpointKey) continue;
    // A probe's answer is judged once, in time or not.
    entry.used = false;
    const double age = nowSeconds - entry.sentAt;
    return age >= 0 && age < kLifetimeSeconds;
  }
  return false;
}

void PathProbes::clear() {
  for (Entry& entry : entries_) entry.used = false;
}

}  // namespace ardvex::transport
