/*
 * Records requests in the order they are sent and runs a stored completion only when a test calls
 * answer().
 */
#include "platform/http/FakeHttpClient.h"

#include <algorithm>

namespace ardvex::platform {

void FakeHttpClient::send(HttpRequest request, Completion completion) {
  sent_.push_back(Sent{std::move(request), std::move(completion), false});
}

size_t FakeHttpClient::waiting() const {
  return size_t(std::count_if(sent_.begin(), sent_.end(), [](const Sent& s) { return !s.answered; }));
}

bool FakeHttpClient::answer(HttpResult result, const std::string& urlPart) {
  for (auto& s : sent_) {
    // An empty urlPart is found in every URL, so without a filter the oldest unanswered request is
    // taken.
    if (s.answered || s.request.url.find(urlPart) == std::string::npos) continue;
    // Marked before the completion runs, so a nested answer() moves on to the next request.
    s.answered = true;
    // A copy: the completion may send the next request, which grows sent_.
    auto completion = std::move(s.completion);
    if (completion) completion(std::move(result));
    return true;
  }
  return false;
}

}  // namespace ardvex::platform
