#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "platform/http/HttpClient.h"

namespace ardvex::platform {

// A scripted client for tests: it keeps every request it is given, in
// order, and answers only when the test says so, so a test decides what
// is in flight at each step. GUI thread, like the real one.
class FakeHttpClient final : public HttpClient {
 public:
  struct Sent {
    HttpRequest request;
    Completion completion;
    bool answered = false;
  };

  void send(HttpRequest request, Completion completion) override;

  // Every request so far, answered or not.
  const std::deque<Sent>& sent() const { return sent_; }
  // The unanswered requests.
  size_t waiting() const;
  // Answers the oldest unanswered request (whose URL contains `urlPart`,
  // when given); false when there is none.
  bool answer(HttpResult result, const std::string& urlPart = {});
  bool answer(int status, std::string body, const std::string& urlPart = {}) {
    return answer(HttpResult::answered(status, std::move(body)), urlPart);
  }

 private:
  std::deque<Sent> sent_;
};

}  // namespace ardvex::platform
