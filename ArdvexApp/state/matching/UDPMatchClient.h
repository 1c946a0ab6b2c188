#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ArdvexApp/state/matching/codec/UDPMatchCodec.h"
#include "platform/http/HttpClient.h"

namespace ardvex::app {

// The three calls of the name-matching service over an HttpClient: the
// URLs, each request's method, headers, deadline and body, and how a
// failure becomes an error text. Nothing is retried. GUI thread.
class UDPMatchClient {
 public:
  static constexpr std::chrono::milliseconds kDeadline{8000};
  static constexpr const char* kErrorDomain = "Ardvex.UDPMatch";

  // A failed call: code 1 for register and close, 2 for poll, 0 for a
  // loading or decoding failure; the description is what the log shows.
  struct Error {
    int code = 0;
    std::string description;
  };
  template <class T>
  struct Result {
    std::optional<T> value;
    Error error;
  };
  template <class T>
  using Completion = std::function<void(Result<T>)>;

  // `base` trimmed, one trailing "/" dropped, `path` appended; nothing when
  // empty or when the result is no absolute URL with a host.
  static std::optional<std::string> url(std::string_view base, std::string_view path);
  // `pollURL` with its query replaced by the one item "clientID" (the value
  // percent-encoded, "+&=#" included); nothing when it does not parse.
  static std::optional<std::string> pollURL(const std::string& pollURL, const std::string& clientID);

  explicit UDPMatchClient(platform::HttpClient& http) : http_(http) {}

  void sendRegister(const UDPMatchRegisterRequest& request, const std::string& url,
                    Completion<UDPMatchRegisterResponse> done);
  void sendPoll(const std::string& url, Completion<UDPMatchPollResponse> done);
  void sendClose(const UDPMatchCloseRequest& request, const std::string& url,
                 Completion<UDPMatchCodec::CloseResponse> done);

  // "UDP Match returned HTTP <status>: <body as one line, cut>" for a
  // status outside 200...299, else nothing.
  static std::optional<std::string> statusError(const platform::HttpResponse& response);

 private:
  platform::HttpClient& http_;
};

}  // namespace ardvex::app
