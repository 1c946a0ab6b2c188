#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ArdvexApp/state/matching/codec/UDPMatchRecords.h"

namespace ardvex::app {

// The name-matching service's bodies: the requests as compact JSON with
// their members in record order and absent optionals left out (never
// null); the answers decoded with every member's type checked. A failed
// decode says which member and what is wrong with it, never what the body
// held. Pure; any thread.
class UDPMatchCodec {
 public:
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;
  static constexpr const char* kDecodeFailurePrefix = "UDP Match answer could not be read: ";

  template <class T>
  struct Decoded {
    std::optional<T> value;
    // kDecodeFailurePrefix + member and problem; empty on success.
    std::string error;
  };
  // The close call's answer: an object of booleans, or null.
  using CloseResponse = std::optional<std::map<std::string, bool>>;

  static std::string encode(const UDPMatchRegisterRequest& request);
  static std::string encode(const UDPMatchCloseRequest& request);

  static Decoded<UDPMatchRegisterResponse> decodeRegisterResponse(std::string_view body);
  static Decoded<UDPMatchPollResponse> decodePollResponse(std::string_view body);
  static Decoded<CloseResponse> decodeCloseResponse(std::string_view body);
};

}  // namespace ardvex::app
