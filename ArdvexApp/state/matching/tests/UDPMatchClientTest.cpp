/*
 * Pins down how UDPMatchClient turns a base and a path into a URL, what each call hands to the
 * HTTP client, and how an answer becomes a decoded value or an error. FakeHttpClient records
 * requests and holds them until a test answers, so a callback's result can be checked right after
 * http.answer.
 */
#include "ArdvexApp/state/matching/UDPMatchClient.h"

#include <gtest/gtest.h>

#include "platform/http/FakeHttpClient.h"

namespace ardvex::app {
namespace {

using platform::FakeHttpClient;

TEST(UDPMatchClientTest, URLsAreTheTrimmedBaseWithOneSlashDroppedAndThePath) {
  EXPECT_EQ(UDPMatchClient::url(" https://m.example/ ", "/udp-match/poll"), "https://m.example/udp-match/poll");
  EXPECT_EQ(UDPMatchClient::url("https://m.example", "/udp-match/poll"), "https://m.example/udp-match/poll");
  EXPECT_EQ(UDPMatchClient::url("https://m.example//", "/x"), "https://m.example//x");
  EXPECT_EQ(UDPMatchClient::url("   ", "/x"), std::nullopt);
  EXPECT_EQ(UDPMatchClient::url("not a url", "/x"), std::nullopt);
  // The query already on the URL is replaced and the ID percent-encoded: a raw & would start a
  // second parameter, and a raw # would cut the ID off as a fragment.
  EXPECT_EQ(UDPMatchClient::pollURL("https://m.example/udp-match/poll?old=1", "a+b&c=d#e f"),
            "https://m.example/udp-match/poll?clientID=a%2Bb%26c%3Dd%23e%20f");
}

TEST(UDPMatchClientTest, EachCallSendsItsMethodHeadersAndBody) {
  FakeHttpClient http;
  UDPMatchClient client(http);
  // Password hash and public endpoint stay unset, and the body must leave them out, yet still
  // carry the empty candidate list as []. Bodies are compared as text, so key order counts too.
  UDPMatchRegisterRequest request;
  request.localName = "A";
  request.peerName = "B";
  request.listenPort = 32102;
  client.sendRegister(request, "https://m.example/udp-match/register", [](auto) {});
  client.sendPoll("https://m.example/udp-match/poll?clientID=c", [](auto) {});
  client.sendClose(UDPMatchCloseRequest{"c"}, "https://m.example/udp-match/close", [](auto) {});
  ASSERT_EQ(http.sent().size(), 3u);
  const std::vector<std::pair<std::string, std::string>> both{{"Content-Type", "application/json"},
                                                              {"Accept", "application/json"}};
  const auto& reg = http.sent()[0].request;
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.headers, both);
  EXPECT_EQ(reg.body, R"({"localName":"A","peerName":"B","listenPort":32102,"candidates":[]})");
  EXPECT_EQ(reg.deadline, std::chrono::seconds(8));
  EXPECT_EQ(reg.maxBodyBytes, 64u * 1024);
  const auto& poll = http.sent()[1].request;
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_FALSE(poll.body);
  const auto& close = http.sent()[2].request;
  EXPECT_EQ(close.method, "POST");
  EXPECT_EQ(close.headers, both);
  EXPECT_EQ(close.body, R"({"clientID":"c"})");
}

TEST(UDPMatchClientTest, StatusesOutside2xxBecomeTheServiceErrorWithItsBodyOnOneLine) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: decoded
  };
  // 199/200 and 299/300 straddle the edges of the accepted range. CR and LF each become a space,
  // hence the two in the 404 text; bytes that are not UTF-8 leave the text empty. A 200 with an
  // empty body passes the status check and fails in decoding.
  const std::vector<Case> cases{
      {199, "early", "UDP Match returned HTTP 199: early"},
      {200, R"({"ok":true,"matched":false})", ""},
      {299, R"({"ok":true,"matched":false})", ""},
      {300, "choose", "UDP Match returned HTTP 300: choose"},
      {404, "not\r\nfound", "UDP Match returned HTTP 404: not  found"},
      {503, "busy", "UDP Match returned HTTP 503: busy"},
      {503, "\xff\xfe", "UDP Match returned HTTP 503: "},
      {200, "", "UDP Match answer could not be read: empty answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpClient http;
    UDPMatchClient client(http);
    std::optional<UDPMatchClient::Result<UDPMatchPollResponse>> result;
    client.sendPoll("https://m.example/udp-match/poll?clientID=c", [&](auto r) { result = std::move(r); });
    http.answer(c.status, c.body);
    ASSERT_TRUE(result);
    if (c.error.empty()) {
      EXPECT_TRUE(result->value);
    } else {
      EXPECT_FALSE(result->value);
      EXPECT_EQ(result->error.description, c.error);
      // Code 2 marks a refused status, 0 an undecodable answer.
      EXPECT_EQ(result->error.code, c.error.starts_with("UDP Match returned") ? 2 : 0);
    }
  }
  FakeHttpClient http;
  std::optional<UDPMatchClient::Result<UDPMatchRegisterResponse>> failed;
  // The client is a temporary, gone before the answer comes, so the pending handler must work
  // without it.
  UDPMatchClient(http).sendRegister({}, "https://m.example/udp-match/register", [&](auto r) { failed = std::move(r); });
  http.answer(platform::HttpResult::failed("connection refused"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.description, "connection refused");
}

}  // namespace
}  // namespace ardvex::app
