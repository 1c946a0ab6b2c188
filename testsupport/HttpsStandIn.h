#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/TestCertificateAuthority.h"

class QSslServer;
class QTcpSocket;

namespace ardvex::testsupport {

// An HTTPS/1.1 server on 127.0.0.1 (a port of its own) for the clients of
// the internet services: it reads each request whole, asks the test's
// handler for the answer and closes the connection after it. Runs on the
// thread that made it, from that thread's event loop.
class HttpsStandIn {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query, as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Above 0: the body goes out one byte per this many milliseconds.
    int dripMillis = 0;
    // Sent as Content-Length; -1: the body's own size.
    int64_t declaredLength = -1;
  };
  using Handler = std::function<Answer(const Request&)>;

  HttpsStandIn(const TestCertificateAuthority& authority, Handler handler);
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:<port>".
  std::string baseURL() const;
  const std::vector<Request>& requests() const { return requests_; }
  void setHandler(Handler handler) { handler_ = std::move(handler); }

 private:
  void serve(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const Answer& answer);

  std::unique_ptr<QSslServer> server_;
  Handler handler_;
  std::vector<Request> requests_;
};

}  // namespace ardvex::testsupport
