// Hostile datagrams against sealed-frame peeking and opening. Nothing a
// peer sends may crash, read out of bounds or open without the key; whatever
// is sealed must open back to the same bytes, and a changed frame must not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "ArdvexCore/wire/NativeSecureSession.h"

using namespace ardvex;
using namespace ardvex::wire;

namespace {

// The seeds in fuzz/corpus/SecureFrameFuzz/ were sealed under these.
constexpr uint64_t kSessionID = 0x0123456789ABCDEFull;
platform::SymmetricKey fixedKey(uint8_t base) {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(base + i);
  return platform::SymmetricKey(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const NativeSecureSession session(fixedKey(0x40), kSessionID);
  static const platform::SymmetricKey legacyKey = fixedKey(0x80);
  const std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> out(size + 64);

  // Peek agrees with the header bytes and with the length rule.
  const auto header = NativeSecureFrame::peekSessionHeader(input);
  if (header.has_value() != (size >= 33 && data[0] == 0xE6)) std::abort();
  if (header) {
    ByteReader reader(input.subspan(1));
    if (reader.u64le() != header->sessionID || reader.u64le() != header->sequence) std::abort();
    // A session with the frame's identifier (and the seeds' key) gets past
    // the header check, so the fuzzer reaches decryption and the tag check.
    const NativeSecureSession claimant(fixedKey(0x40), header->sessionID);
    const auto opened = NativeSecureFrame::openSessionFrame(input, claimant, out);
    if (opened && (opened->plaintext.size() != size - 33 || opened->sequence != header->sequence)) std::abort();
    // In place, on a copy.
    std::vector<uint8_t> copy(input.begin(), input.end());
    const auto inPlace = NativeSecureFrame::openSessionFrame(copy, claimant, std::span(copy).subspan(17));
    if (inPlace.has_value() != opened.has_value()) std::abort();
  }
  (void)NativeSecureFrame::openSessionFrame(input, session);
  const auto legacy = NativeSecureFrame::openLegacy(input, legacyKey);
  if (legacy && legacy->size() != size - 29) std::abort();
  if (size >= 28) (void)NativeSecureFrame::legacySealedBox(input);

  // The input as a datagram: sealed, it opens back exactly; changed, it fails.
  if (!NativeSecureFrame::isHardwareAESAvailable()) return 0;
  const uint64_t sequence = size;
  const auto sealed = NativeSecureFrame::sealSessionFrame(input, session, sequence);
  if (!sealed) std::abort();
  const auto reopened = NativeSecureFrame::openSessionFrame(*sealed, session);
  if (!reopened || reopened->plaintext.size() != size ||
      !std::equal(reopened->plaintext.begin(), reopened->plaintext.end(), data) || reopened->sequence != sequence) {
    std::abort();
  }
  std::vector<uint8_t> changed = *sealed;
  changed[size % changed.size()] ^= 0x01;
  if (NativeSecureFrame::openSessionFrame(changed, session)) std::abort();
  const auto legacySealed = NativeSecureFrame::sealLegacyFrame(input, legacyKey);
  if (!legacySealed) std::abort();
  const auto legacyOpened = NativeSecureFrame::openLegacy(*legacySealed, legacyKey);
  if (!legacyOpened || !std::equal(legacyOpened->begin(), legacyOpened->end(), data, data + size)) std::abort();
  return 0;
}
