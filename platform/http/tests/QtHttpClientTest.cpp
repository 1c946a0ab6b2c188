#include "platform/http/QtHttpClient.h"

#include <optional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "testsupport/HttpsStandIn.h"

namespace ardvex::platform {
namespace {

using testsupport::HttpsStandIn;
using testsupport::TestCertificateAuthority;

const TestCertificateAuthority& authority() { return TestCertificateAuthority::shared(); }

// Sends one request and runs the event loop until it completes (bounded
// generously: the sanitizers make TLS slow).
HttpResult exchange(HttpClient& client, HttpRequest request) {
  // Filled by the completion while the loop runs; still empty afterwards means that the time limit
  // ended the wait.
  std::optional<HttpResult> result;
  QEventLoop loop;
  client.send(std::move(request), [&](HttpResult r) {
    result = std::move(r);
    loop.quit();
  });
  QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
  // A quit() before exec() has no effect, so entering the loop with a result already present would
  // wait out the full 60 seconds.
  if (!result) loop.exec();
  if (!result) ADD_FAILURE() << "no completion";
  // Hands back a failed result instead of reading an empty optional, so the calling test can go on
  // to its own checks.
  return result.value_or(HttpResult::failed("no completion"));
}

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, std::nullopt}; }

TEST(QtHttpClientTest, AnswersOfEveryStatusComeBackWithTheirBody) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
  };
  // Qt treats 404 and 503 as reply errors, yet both must arrive as answers. The 299 case adds an
  // uncommon status with an empty body, which must not be taken for a failure.
  const std::vector<Case> cases{{200, "OK", "{\"ok\":true}"}, {404, "Not Found", "not found"},
                                {503, "Service Unavailable", "busy"}, {299, "Custom", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpsStandIn standIn(authority(), [&](const HttpsStandIn::Request&) {
      return HttpsStandIn::Answer{c.status, c.reason, {}, c.body};
    });
    QtHttpClient client(authority().caCertificatePEM);
    const auto result = exchange(client, get(standIn.baseURL() + "/udp-match/poll?clientID=a"));
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->status, c.status);
    EXPECT_EQ(result.response->body, c.body);
  }
}

TEST(QtHttpClientTest, AServerSignedByAnUnknownAuthorityIsRefused) {
  HttpsStandIn standIn(authority(), [](const HttpsStandIn::Request&) { return HttpsStandIn::Answer{}; });
  const auto stranger = TestCertificateAuthority::make();
  QtHttpClient client(stranger.caCertificatePEM);
  const auto result = exchange(client, get(standIn.baseURL() + "/x"));
  EXPECT_FALSE(result.response);
  EXPECT_FALSE(result.failure.empty());
  EXPECT_TRUE(standIn.requests().empty());
}

TEST(QtHttpClientTest, ARedirectIsAnAnswerAndIsNotFollowed) {
  HttpsStandIn standIn(authority(), [](const HttpsStandIn::Request& r) {
    // Makes a followed redirect visible: the status would be 200 instead of 307, and a second
    // request would be recorded.
    if (r.target == "/elsewhere") return HttpsStandIn::Answer{200, "OK", {}, "{}"};
    return HttpsStandIn::Answer{307, "Temporary Redirect", {{"Location", "/elsewhere"}}, ""};
  });
  QtHttpClient client(authority().caCertificatePEM);
  // A 307 asks for the same method and body to be sent again, so following it would carry this
  // password hash to the new location.
  HttpRequest request{"POST", standIn.baseURL() + "/udp-match/register", {{"Content-Type", "application/json"}},
                      std::string("{\"passwordHash\":\"x\"}")};
  const auto result = exchange(client, request);
  ASSERT_TRUE(result.response) << result.failure;
  EXPECT_EQ(result.response->status, 307);
  ASSERT_EQ(standIn.requests().size(), 1u);
  EXPECT_EQ(standIn.requests()[0].target, "/udp-match/register");
}

TEST(QtHttpClientTest, SendsTheMethodHeadersAndBodyItIsGivenAndNoContentTypeWithoutOne) {
  HttpsStandIn standIn(authority(), [](const HttpsStandIn::Request&) { return HttpsStandIn::Answer{200, "OK", {}, "{}"}; });
  QtHttpClient client(authority().caCertificatePEM);
  HttpRequest withBody{"POST", standIn.baseURL() + "/udp-match/close",
                       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                       std::string("{\"clientID\":\"c\"}")};
  ASSERT_TRUE(exchange(client, withBody).response);
  HttpRequest bare{"POST", standIn.baseURL() + "/test?port=32102", {}, std::nullopt, std::chrono::seconds(12), 16384};
  ASSERT_TRUE(exchange(client, bare).response);

  ASSERT_EQ(standIn.requests().size(), 2u);
  const auto& first = standIn.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.headers.at("accept"), "application/json");
  EXPECT_EQ(first.body, "{\"clientID\":\"c\"}");
  const auto& second = standIn.requests()[1];
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.target, "/test?port=32102");
  EXPECT_FALSE(second.headers.contains("content-type"));
  EXPECT_TRUE(second.body.empty());
}

TEST(QtHttpClientTest, AnAnswerOverTheCapOrPastTheDeadlineFails) {
  struct Case {
    const char* name;
    HttpsStandIn::Answer answer;
    std::chrono::milliseconds deadline;
  };
  // The request keeps the default cap of 64 KiB, 65536 bytes, and this body is 16 times as long.
  HttpsStandIn::Answer huge{200, "OK", {}, std::string(1024 * 1024, 'a')};
  HttpsStandIn::Answer lying{200, "OK", {}, "{}"};
  lying.declaredLength = 1024 * 1024;  // the length alone is refused
  // At 4096 bytes this body is well under the cap, so only the deadline can end the exchange.
  HttpsStandIn::Answer drip{200, "OK", {}, std::string(4096, ' ')};
  drip.dripMillis = 20;  // about 80 s for the whole body
  // The two oversized cases get a long deadline so that the cap is what stops them; the drip gets
  // 2 seconds, far less than its body needs.
  const std::vector<Case> cases{{"1 MiB body", huge, std::chrono::seconds(60)},
                                {"1 MiB announced", lying, std::chrono::seconds(60)},
                                {"slow drip", drip, std::chrono::seconds(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsStandIn standIn(authority(), [&](const HttpsStandIn::Request&) { return c.answer; });
    QtHttpClient client(authority().caCertificatePEM);
    HttpRequest request = get(standIn.baseURL() + "/x");
    request.deadline = c.deadline;
    const auto result = exchange(client, request);
    EXPECT_FALSE(result.response);
    EXPECT_FALSE(result.failure.empty());
  }
}

TEST(QtHttpClientTest, URLsThatAreNotPlainHttpsAreRefusedWithoutSending) {
  HttpsStandIn standIn(authority(), [](const HttpsStandIn::Request&) { return HttpsStandIn::Answer{}; });
  QtHttpClient client(authority().caCertificatePEM);
  const std::string hostPort = "127.0.0.1:" + std::to_string(standIn.port());
  for (const std::string& url : std::vector<std::string>{"http://" + hostPort + "/x", "https://user:pw@" + hostPort + "/x", std::string("not a url"),
                                std::string("https:///x")}) {
    SCOPED_TRACE(url);
    const auto result = exchange(client, get(url));
    EXPECT_FALSE(result.response);
    EXPECT_FALSE(result.failure.empty());
  }
  EXPECT_TRUE(standIn.requests().empty());
}

TEST(QtHttpClientTest, DestroyingTheClientDropsItsCompletions) {
  HttpsStandIn standIn(authority(), [](const HttpsStandIn::Request&) {
    HttpsStandIn::Answer slow{200, "OK", {}, "{}"};
    // Slows the answer down so that it cannot be complete when the client is destroyed.
    slow.dripMillis = 1000;
    return slow;
  });
  // Declared outside the inner scope, so it outlives the client and can still be checked
  // afterwards.
  bool called = false;
  {
    QtHttpClient client(authority().caCertificatePEM);
    // No event loop runs between this call and the end of the scope, so the client is destroyed
    // with its request still in flight.
    client.send(get(standIn.baseURL() + "/x"), [&](HttpResult) { called = true; });
  }
  // Delivers whatever is still queued, so a completion that survived the client would show up in
  // the check below.
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ardvex::platform
