#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ardvex::platform {

// One HTTPS request as the internet services' clients make it: the method,
// an absolute https URL, the only header fields they want sent, an
// optional body, a total deadline (connect, TLS, headers and body
// together: a server that drips its answer cannot outlive it) and a cap
// on the answer's body.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // None: no body at all (no Content-Type either unless a header names one).
  std::optional<std::string> body;
  std::chrono::milliseconds deadline{8000};
  size_t maxBodyBytes = 64 * 1024;
};

// A status line and its body, whatever the status: 3xx, 404 and 503 are
// answers too; what they mean is the caller's business.
struct HttpResponse {
  int status = 0;
  std::string body;
};

// Exactly one of the two: the answer, or why there is none (no network,
// name resolution, TLS, the deadline, an answer over the cap).
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string failure;

  static HttpResult answered(int status, std::string body) { return {HttpResponse{status, std::move(body)}, {}}; }
  static HttpResult failed(std::string why) { return {std::nullopt, std::move(why)}; }
};

// Sends one request, never retrying and never following a redirect.
// Every method is called on the thread that made the client (the GUI
// thread); `completion` runs once there, never inside send(), unless the
// client is destroyed first, which drops it.
class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpClient() = default;
  virtual void send(HttpRequest request, Completion completion) = 0;
};

}  // namespace ardvex::platform
