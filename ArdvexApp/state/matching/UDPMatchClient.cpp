/*
 * Builds the HTTP requests of the matching service and turns each outcome into a value or an
 * error. The send methods encode a body where there is one and pass through exchange(), which
 * checks for a response, then its status, then decodes. The static URL helpers run before a send
 * and return nothing for text that cannot be used, so callers must check them first.
 */
#include "ArdvexApp/state/matching/UDPMatchClient.h"

#include <QString>
#include <QStringDecoder>
#include <QUrl>

#include "ArdvexApp/state/matching/codec/ServiceText.h"
#include "ArdvexApp/state/matching/codec/TrimmedText.h"

namespace ardvex::app {
namespace {

constexpr const char* kJSON = "application/json";

// The body as UTF-8 text, or empty when it is not UTF-8.
std::string utf8OrEmpty(const std::string& body) {
  // Decoding is lazy in Qt: the conversion to QString does the work, so it has to happen before
  // hasError() means anything. The original bytes are returned, not the decoded text.
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder(QByteArray::fromStdString(body));
  return decoder.hasError() ? std::string() : body;
}

// Calls done once per completion, with either value or error filled in. statusCode is the error
// code for a bad HTTP status only; a missing response or a failed decode gives 0. The callback
// captures nothing of the client, so a temporary UDPMatchClient may be gone by the time it runs.
template <class T, class Decode>
void exchange(platform::HttpClient& http, platform::HttpRequest request, int statusCode, Decode decode,
              UDPMatchClient::Completion<T> done) {
  http.send(std::move(request), [statusCode, decode, done = std::move(done)](platform::HttpResult result) {
    UDPMatchClient::Result<T> out;
    if (!result.response) {
      out.error = {0, result.failure};
    } else if (auto status = UDPMatchClient::statusError(*result.response)) {
      out.error = {statusCode, *status};
    } else {
      auto decoded = decode(result.response->body);
      if (decoded.value) {
        out.value = std::move(decoded.value);
      } else {
        out.error = {0, decoded.error};
      }
    }
    done(std::move(out));
  });
}

platform::HttpRequest jsonPost(const std::string& url, std::string body) {
  return platform::HttpRequest{"POST", url, {{"Content-Type", kJSON}, {"Accept", kJSON}}, std::move(body),
                               UDPMatchClient::kDeadline, UDPMatchCodec::kMaxAnswerBytes};
}

}  // namespace

std::optional<std::string> UDPMatchClient::url(std::string_view base, std::string_view path) {
  std::string text = trimmedText(base);
  if (text.empty()) return std::nullopt;
  if (text.back() == '/') text.pop_back();
  text += path;
  const QUrl parsed(QString::fromStdString(text), QUrl::StrictMode);
  // Text without a scheme, such as "host/path", parses as a relative URL and is refused here.
  if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty()) return std::nullopt;
  return text;
}

std::optional<std::string> UDPMatchClient::pollURL(const std::string& pollURL, const std::string& clientID) {
  QUrl parsed(QString::fromStdString(pollURL), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return std::nullopt;
  // Encoded before it joins the query, so the ID cannot split it: "a+b&c" becomes "a%2Bb%26c".
  // setQuery() then replaces any query the URL already had.
  const QByteArray value = QUrl::toPercentEncoding(QString::fromStdString(clientID));
  parsed.setQuery(QStringLiteral("clientID=") + QString::fromLatin1(value), QUrl::StrictMode);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toString(QUrl::FullyEncoded).toStdString();
}

std::optional<std::string> UDPMatchClient::statusError(const platform::HttpResponse& response) {
  if (response.status >= 200 && response.status <= 299) return std::nullopt;
  return "UDP Match returned HTTP " + std::to_string(response.status) + ": " +
         ServiceText::body(utf8OrEmpty(response.body));
}

void UDPMatchClient::sendRegister(const UDPMatchRegisterRequest& request, const std::string& url,
                                  Completion<UDPMatchRegisterResponse> done) {
  exchange<UDPMatchRegisterResponse>(http_, jsonPost(url, UDPMatchCodec::encode(request)), 1,
                                     &UDPMatchCodec::decodeRegisterResponse, std::move(done));
}

void UDPMatchClient::sendPoll(const std::string& url, Completion<UDPMatchPollResponse> done) {
  platform::HttpRequest request{"GET", url, {{"Accept", kJSON}}, std::nullopt, kDeadline, UDPMatchCodec::kMaxAnswerBytes};
  exchange<UDPMatchPollResponse>(http_, std::move(request), 2, &UDPMatchCodec::decodePollResponse, std::move(done));
}

void UDPMatchClient::sendClose(const UDPMatchCloseRequest& request, const std::string& url,
                               Completion<UDPMatchCodec::CloseResponse> done) {
  exchange<UDPMatchCodec::CloseResponse>(http_, jsonPost(url, UDPMatchCodec::encode(request)), 1,
                                         &UDPMatchCodec::decodeCloseResponse, std::move(done));
}

}  // namespace ardvex::app
