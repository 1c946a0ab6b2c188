#pragma once

#include <memory>
#include <string>

#include "platform/http/HttpClient.h"

class QNetworkAccessManager;

namespace ardvex::platform {

// HttpClient over one QNetworkAccessManager on the thread that made it.
// https only, with full verification of the peer (chain and host name);
// redirects come back as answers and are never followed, so a body meant
// for one host cannot be carried to another. URLs with user info are
// refused before anything is sent.
class QtHttpClient final : public HttpClient {
 public:
  // `trustedCAsPEM`: the certificate authorities to trust, in PEM; empty:
  // the system's store. Nothing else changes trust.
  explicit QtHttpClient(std::string trustedCAsPEM = {});
  ~QtHttpClient() override;
  QtHttpClient(const QtHttpClient&) = delete;
  QtHttpClient& operator=(const QtHttpClient&) = delete;

  void send(HttpRequest request, Completion completion) override;

 private:
  struct Exchange;
  std::unique_ptr<QNetworkAccessManager> manager_;
  std::string trustedCAsPEM_;
  // Expires with this client: a reply that finishes later finds it gone.
  std::shared_ptr<const int> alive_;
};

}  // namespace ardvex::platform
