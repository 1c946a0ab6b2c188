/*
 * Builds readable messages for codec errors in a fixed-size text buffer. The error's kind picks
 * the prefix, and codeText adds the library's wording or the bare number.
 */
#include "ArdvexCore/engine/OpusError.h"

#include <opus.h>

#include <algorithm>
#include <charconv>

namespace ardvex::engine {

// Cuts whatever no longer fits, so a long message loses its end instead of overrunning the buffer.
OpusError::Text& OpusError::Text::append(std::string_view part) noexcept {
  const size_t count = std::min(part.size(), chars_.size() - size_);
  part.copy(chars_.data() + size_, count);
  size_ += count;
  return *this;
}

OpusError::Text& OpusError::Text::appendNumber(int64_t number) noexcept {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  return append(std::string_view(digits.data(), static_cast<size_t>(written.ptr - digits.data())));
}

OpusError::Text OpusError::codeText(int32_t code) noexcept {
  Text text;
  // Only codes from 0 down to -7 have library wording; -8 becomes "opus error -8".
  if (code <= OPUS_OK && code >= OPUS_ALLOC_FAIL) return text.append(opus_strerror(code));
  return text.append("opus error ").appendNumber(code);
}

OpusError::Text OpusError::text() const noexcept {
  const auto withCode = [this](std::string_view prefix) {
    Text text;
    text.append(prefix).append(codeText(code()).view());
    return text;
  };
  switch (kind_) {
    case Kind::createFailed:
      return withCode("opus_encoder_create/decoder_create failed: ");
    case Kind::encodeFailed:
      return withCode("opus_encode_float failed: ");
    case Kind::decodeFailed:
      return withCode("opus_decode_float failed: ");
    case Kind::ctlFailed:
      return withCode("opus_*_ctl failed: ");
    // Here the payload is a frame size, not a library code, so codeText is bypassed.
    case Kind::invalidFrameSize:
      break;
  }
  Text text;
  text.append("Frame size ")
      .appendNumber(payload_)
      .append(" is not a valid Opus frame (must be 120/240/480/960/1920/2880 at 48kHz)");
  return text;
}

}  // namespace ardvex::engine
