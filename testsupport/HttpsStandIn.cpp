/*
 * Answers HTTPS requests on the loopback address with whatever the test's handler returns. Each
 * accepted socket gets its own text buffer, which grows with every readyRead until head and body
 * are complete; the request is then parsed, recorded, passed to the handler and answered, and the
 * connection is closed. All of this happens in Qt signal callbacks, so nothing moves unless the
 * constructing thread runs its event loop. The callbacks share the handler and the request list
 * through the object itself, so they must be cut off before it goes.
 */
#include "testsupport/HttpsStandIn.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

namespace ardvex::testsupport {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs only: " 12\t" gives first = 1 and last = 2, so two characters are kept.
// Blank text gives an empty string.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

HttpsStandIn::HttpsStandIn(const TestCertificateAuthority& authority, Handler handler)
    : server_(std::make_unique<QSslServer>()), handler_(std::move(handler)) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(authority.serverCertificatePEM), QSsl::Pem));
  // The key is read as an elliptic curve key, so the authority must supply one of that kind.
  tls.setPrivateKey(QSslKey(QByteArray::fromStdString(authority.serverKeyPEM), QSsl::Ec, QSsl::Pem));
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_->setSslConfiguration(tls);
  // One signal can stand for several waiting connections, so the loop takes them until none is
  // left.
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(), [this] {
    while (auto* socket = server_->nextPendingConnection()) serve(socket);
  });
  if (!server_->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) {
    throw std::runtime_error("HTTPS stand-in: cannot listen on 127.0.0.1");
  }
}

HttpsStandIn::~HttpsStandIn() {
  // The members are destroyed in reverse order, so the handler and the request list go before the
  // server and its sockets. Without this a socket closing late would call a lambda that uses them.
  for (auto* socket : server_->findChildren<QTcpSocket*>()) socket->disconnect();
  server_->close();
}

uint16_t HttpsStandIn::port() const { return server_->serverPort(); }

std::string HttpsStandIn::baseURL() const { return "https://127.0.0.1:" + std::to_string(port()); }

void HttpsStandIn::serve(QTcpSocket* socket) {
  auto buffer = std::make_shared<std::string>();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    *buffer += socket->readAll().toStdString();
    const auto headEnd = buffer->find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    Request request;
    size_t lineEnd = buffer->find("\r\n");
    const std::string requestLine = buffer->substr(0, lineEnd);
    const auto space1 = requestLine.find(' ');
    const auto space2 = requestLine.find(' ', space1 + 1);
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    size_t position = lineEnd + 2;
    // headEnd is where the last header line ends, so that line is still read and position then
    // lands beyond it. With no headers position starts beyond headEnd and the loop is skipped.
    while (position < headEnd) {
      lineEnd = buffer->find("\r\n", position);
      const std::string line = buffer->substr(position, lineEnd - position);
      const auto colon = line.find(':');
      if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      position = lineEnd + 2;
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    // The body is still arriving: the buffer is kept, and the head is parsed afresh at the next
    // readyRead.
    if (buffer->size() < headEnd + 4 + length) return;
    request.body = buffer->substr(headEnd + 4, length);
    buffer->clear();
    requests_.push_back(request);
    answer(socket, handler_(request));
  });
}

void HttpsStandIn::answer(QTcpSocket* socket, const Answer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // A declared length may differ from the body: 100 declared for 10 bytes makes the client see the
  // connection close early.
  const int64_t length = answer.declaredLength >= 0 ? answer.declaredLength : int64_t(answer.body.size());
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  socket->write(head.data(), qint64(head.size()));
  if (answer.dripMillis <= 0) {
    socket->write(answer.body.data(), qint64(answer.body.size()));
    socket->disconnectFromHost();
    return;
  }
  auto* drip = new QTimer(socket);
  auto remaining = std::make_shared<std::string>(answer.body);
  QObject::connect(drip, &QTimer::timeout, socket, [socket, drip, remaining] {
    // The close takes a tick of its own: 3 bytes at 50 ms leave at 50, 100 and 150 ms, and the
    // connection closes at 200 ms.
    if (remaining->empty()) {
      drip->stop();
      socket->disconnectFromHost();
      return;
    }
    socket->write(remaining->data(), 1);
    remaining->erase(0, 1);
  });
  drip->start(answer.dripMillis);
}

}  // namespace ardvex::testsupport
