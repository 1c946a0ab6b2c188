/*
 * Sends each request through one network manager and turns the reply's signals into a single
 * HttpResult. A URL that fails the check is answered from the event loop without touching the
 * network. Otherwise the handlers of one reply share an Exchange, which gathers the body until the
 * reply finishes, the cap is passed or the deadline runs out. The finished handler is the one
 * place where a sent request is completed.
 */
#include "platform/http/QtHttpClient.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace ardvex::platform {

// One request in flight: its reply, its deadline and what came so far.
struct QtHttpClient::Exchange {
  HttpClient::Completion completion;
  size_t maxBodyBytes = 0;
  QByteArray body;
  // Doubles as the mark of a refused answer: once it is set, no more body is collected and the
  // status is ignored.
  std::string failure;
  bool done = false;
};

namespace {

// Returns an empty string for a URL that may be sent, else the reason that reaches the caller as
// the failure.
std::string urlProblem(const QUrl& url) {
  if (!url.isValid()) return "invalid URL";
  if (url.scheme() != QLatin1String("https")) return "only https URLs are allowed";
  if (url.host().isEmpty()) return "URL without host";
  if (!url.userInfo().isEmpty()) return "URL with user info";
  return {};
}

}  // namespace

QtHttpClient::QtHttpClient(std::string trustedCAsPEM)
    : manager_(std::make_unique<QNetworkAccessManager>()),
      trustedCAsPEM_(std::move(trustedCAsPEM)),
      alive_(std::make_shared<const int>(0)) {
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QtHttpClient::~QtHttpClient() {
  // The replies are the manager's children: abort them without letting
  // their signals reach a completion.
  alive_.reset();
  // Disconnecting comes first because abort() emits finished at once, which would otherwise run
  // the handler during destruction.
  for (auto* reply : manager_->findChildren<QNetworkReply*>()) {
    reply->disconnect();
    reply->abort();
  }
}

void QtHttpClient::send(HttpRequest request, Completion completion) {
  const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
  if (auto problem = urlProblem(url); !problem.empty()) {
    std::weak_ptr<const int> alive = alive_;
    // Goes through the event loop because a completion must not run inside send(). With the
    // manager as context, the call is dropped when the manager is destroyed.
    QTimer::singleShot(0, manager_.get(), [alive, completion = std::move(completion), problem] {
      if (!alive.expired() && completion) completion(HttpResult::failed(problem));
    });
    return;
  }

  QNetworkRequest qrequest(url);
  qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  qrequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // Zero turns off Qt's own inactivity timeout; the timer below limits the whole exchange instead.
  qrequest.setTransferTimeout(0);
  for (const auto& [name, value] : request.headers) {
    qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!trustedCAsPEM_.empty()) {
    // Replaces the default authorities rather than adding to them, so a server signed by a system
    // authority is refused unless that authority is in the PEM too.
    tls.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(trustedCAsPEM_), QSsl::Pem));
  }
  qrequest.setSslConfiguration(tls);

  QNetworkReply* reply = nullptr;
  const QByteArray verb = QByteArray::fromStdString(request.method);
  if (request.body) {
    reply = manager_->sendCustomRequest(qrequest, verb, QByteArray::fromStdString(*request.body));
  } else {
    reply = manager_->sendCustomRequest(qrequest, verb);
  }

  auto exchange = std::make_shared<Exchange>();
  exchange->completion = std::move(completion);
  exchange->maxBodyBytes = request.maxBodyBytes;

  // Refuses the rest of the answer once; Qt warns when an abort comes
  // from inside a reply's own signal twice.
  auto refuse = [reply, exchange](std::string why) {
    if (!exchange->failure.empty()) return;
    // Must be set before abort(), which emits finished synchronously: that handler reads the
    // reason from here.
    exchange->failure = std::move(why);
    reply->abort();
  };
  // Exactly the cap is allowed. With a cap of 65536 and 60000 bytes held, 5536 more pass and 5537
  // do not.
  auto overCap = [exchange](qint64 more) {
    return exchange->body.size() + more > qint64(exchange->maxBodyBytes);
  };
  // Owned by the reply, so it goes away with it and cannot fire for a deleted one.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [refuse] { refuse("no complete answer within the deadline"); });
  deadline->start(request.deadline);
  const std::string tooLarge = "answer larger than " + std::to_string(request.maxBodyBytes) + " bytes";
  // An announced length over the cap ends the exchange before the body is downloaded.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, overCap, refuse, tooLarge] {
    const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && overCap(length.toLongLong())) refuse(tooLarge);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, exchange, overCap, refuse, tooLarge] {
    if (!exchange->failure.empty()) return;
    // Checked before reading, so the collected body never grows past the cap.
    if (overCap(reply->bytesAvailable())) return refuse(tooLarge);
    exchange->body += reply->readAll();
  });
  std::weak_ptr<const int> alive = alive_;
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, exchange, overCap, alive, tooLarge] {
    // Deferred because the reply is still emitting this signal.
    reply->deleteLater();
    if (exchange->done) return;
    exchange->done = true;
    // Picks up bytes that no readyRead handler has taken, under the same cap.
    if (exchange->failure.empty() && reply->bytesAvailable() > 0) {
      if (overCap(reply->bytesAvailable())) {
        exchange->failure = tooLarge;
      } else {
        exchange->body += reply->readAll();
      }
    }
    HttpResult result;
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Tested before the status, since a refused answer may already have delivered a valid status
    // line.
    if (!exchange->failure.empty()) {
      result = HttpResult::failed(exchange->failure);
    } else if (status.isValid()) {
      // Qt reports 404, 503 and the like as reply errors; the status line
      // and body are what the caller wants.
      result = HttpResult::answered(status.toInt(), exchange->body.toStdString());
    } else {
      // Without a status line there was no answer at all, so Qt's error text is the reason.
      result = HttpResult::failed(reply->errorString().toStdString());
    }
    auto completion = std::move(exchange->completion);
    if (!alive.expired() && completion) completion(std::move(result));
  });
}

}  // namespace ardvex::platform
