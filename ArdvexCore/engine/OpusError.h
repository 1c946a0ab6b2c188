#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ardvex::engine {

// A failure of libopus as the wrappers report it: what failed and the
// library's code (or, for invalidFrameSize, the frame count).
class OpusError {
 public:
  enum class Kind : uint8_t {
    createFailed,
    encodeFailed,
    decodeFailed,
    ctlFailed,
    invalidFrameSize,
  };

  // An error's description, composed in place: the realtime threads can
  // build and compare a report without allocating. 160 bytes hold the
  // longest description (a 20-digit frame count) with room to spare.
  class Text {
   public:
    std::string_view view() const noexcept { return {chars_.data(), size_}; }
    Text& append(std::string_view part) noexcept;
    Text& appendNumber(int64_t number) noexcept;

   private:
    std::array<char, 160> chars_{};
    size_t size_ = 0;
  };

  static constexpr OpusError createFailed(int32_t code) noexcept { return {Kind::createFailed, code}; }
  static constexpr OpusError encodeFailed(int32_t code) noexcept { return {Kind::encodeFailed, code}; }
  static constexpr OpusError decodeFailed(int32_t code) noexcept { return {Kind::decodeFailed, code}; }
  static constexpr OpusError ctlFailed(int32_t code) noexcept { return {Kind::ctlFailed, code}; }
  static constexpr OpusError invalidFrameSize(int64_t frames) noexcept { return {Kind::invalidFrameSize, frames}; }

  Kind kind() const noexcept { return kind_; }
  // The library's code; 0 for invalidFrameSize.
  int32_t code() const noexcept { return kind_ == Kind::invalidFrameSize ? 0 : static_cast<int32_t>(payload_); }
  // The rejected frame count; 0 for the other kinds.
  int64_t frames() const noexcept { return kind_ == Kind::invalidFrameSize ? payload_ : 0; }

  // "opus_encode_float failed: invalid argument", "Frame size 100 is not a
  // valid Opus frame (…)": what a caller reports.
  Text text() const noexcept;
  std::string description() const { return std::string(text().view()); }

  // The library's text for codes 0 to -7 (opus_strerror), else "opus error "
  // and the code: the library answers "unknown error" for any other code,
  // which would hide the number.
  static Text codeText(int32_t code) noexcept;

  friend bool operator==(const OpusError&, const OpusError&) = default;

 private:
  constexpr OpusError(Kind kind, int64_t payload) noexcept : kind_(kind), payload_(payload) {}

  Kind kind_;
  int64_t payload_;
};

// A value or the OpusError that prevented it. The wrappers return failures
// instead of throwing: they run on the realtime outbound and drain threads
// and inside parallel lanes, where an exception would allocate and could
// not cross back to the caller.
template <typename T>
class [[nodiscard]] OpusResult {
 public:
  OpusResult() requires std::is_same_v<T, std::monostate> = default;
  OpusResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  OpusResult(OpusError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const OpusError& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, OpusError> state_;
};

// The result of a request that gives nothing back; `{}` is success.
using OpusStatus = OpusResult<std::monostate>;

}  // namespace ardvex::engine
