/*
 * Checks whether a UDP port can be reached from outside: it listens on the port, asks a backend
 * over https to probe it, and reports the answer as alert, status line and log. testPortForwarding
 * collects the parameters, lists the test in portTests and starts it; the HTTP answer comes back
 * to answered, and finish takes the test off the list. If the engine already listens on that port,
 * its socket is used and no probe is opened. The request also holds the test, which may thus
 * outlive the state, so late steps check alive_ before using state_.
 */
#include "ArdvexApp/state/matching/PortForwardingTest.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/matching/codec/PortCheckCodec.h"
#include "ArdvexApp/state/matching/codec/ServiceText.h"
#include "ArdvexApp/state/matching/codec/TrimmedText.h"

namespace ardvex::app {
namespace {

constexpr const char* kResultsTitle = "Port Forwarding Test Results";

}  // namespace

// state_ is a plain reference and does not keep the state alive; alive_ is what tells whether it
// may still be used.
PortForwardingTest::PortForwardingTest(BridgeAppState& state, Parameters parameters)
    : state_(state), alive_(state.aliveToken()), parameters_(std::move(parameters)) {}

PortForwardingTest::RequestURL PortForwardingTest::requestURL(const std::string& backendURL,
                                                              const std::optional<std::string>& ip, uint16_t port) {
  QUrl url(QString::fromStdString(backendURL), QUrl::StrictMode);
  if (backendURL.empty() || !url.isValid() || url.isRelative() || url.host().isEmpty() ||
      url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty()) {
    return {std::nullopt, {1, "Invalid backend URL"}};
  }
  QString path = url.path();
  if (!path.endsWith(QLatin1String("/test"))) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += QLatin1String("test");
  }
  url.setPath(path);
  QUrlQuery query;
  if (ip && !trimmedText(*ip).empty()) query.addQueryItem(QStringLiteral("ip"), QString::fromStdString(*ip));
  query.addQueryItem(QStringLiteral("port"), QString::number(port));
  url.setQuery(query);
  url.setFragment(QString());
  // Checked again because path and query were set after the first check; code 2 tells this case
  // from an address that was bad from the start.
  if (!url.isValid()) return {std::nullopt, {2, "Invalid backend URL"}};
  return {url.toString(QUrl::FullyEncoded).toStdString(), {}};
}

// Drops user info, query and fragment so that they reach neither status line nor log. Text that is
// no usable URL is replaced by a fixed phrase instead of being repeated.
std::string PortForwardingTest::displayURL(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return text.empty() ? std::string() : std::string("(invalid URL)");
  return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString();
}

void PortForwardingTest::start() {
  const std::string port = std::to_string(parameters_.port);
  // On this path probe_ stays null, and stopProbe later has nothing to do.
  if (parameters_.reuseLiveSocket) {
    state_.logStatus("Port check: reusing the live engine socket on UDP " + port +
                     " — no isolated probe socket (would steal audio)");
  } else {
    probe_ = std::make_shared<transport::NativeDirectTransport>();
    // The callback captures the log rather than the test, so that the probe does not depend on its
    // owner through it.
    probe_->onStatus = [log = state_.platform().log](const std::string& text) {
      if (log) log->log("Port check: " + text, "Bridge");
    };
    transport::ListenConfiguration configuration;
    if (parameters_.selected) {
      configuration.advertisedHost = parameters_.selected->address;
      configuration.boundInterfaceBSDName = parameters_.selected->name;
    }
    configuration.advertisedHosts = parameters_.advertisedAddresses;
    configuration.listenPort = parameters_.port;
    configuration.bindHost = parameters_.bindHost;
    configuration.interfaceName = parameters_.interfaceLabel;
    try {
      probe_->start(std::move(configuration));
    } catch (const std::exception& e) {
      // A port that cannot be opened takes the same way as a failed request, so it is reported and
      // the test leaves the list without asking the backend.
      probe_.reset();
      answered(platform::HttpResult::failed(e.what()));
      return;
    }
  }
  state_.setStatusText("Probing UDP " + port + " on " + parameters_.interfaceLabel + " from " +
                       displayURL(parameters_.backendURL) + "…");
  auto url = requestURL(parameters_.backendURL, parameters_.probeAddress, parameters_.port);
  if (!url.url) {
    // Frees the port before the failure alert is shown.
    stopProbe();
    state_.reportPortCheckFailure(url.error.description);
    return finish();
  }
  platform::HttpRequest request{"POST", *url.url, {}, std::nullopt, kDeadline, PortCheckCodec::kMaxAnswerBytes};
  // The captured pointer keeps the test alive until the answer comes, even when the list no longer
  // holds it. shared_from_this needs a shared owner, so a test has to be made with make_shared, as
  // testPortForwarding does.
  state_.httpClient().send(std::move(request),
                           [self = shared_from_this()](platform::HttpResult result) { self->answered(std::move(result)); });
}

void PortForwardingTest::answered(platform::HttpResult result) {
  // Before any alert: a modal alert must not keep the audio port taken.
  stopProbe();
  // stopProbe uses only the test's own members and may run first; everything from here on needs
  // the state.
  if (alive_.expired()) return;
  std::optional<PortCheckResponse> response;
  std::string failure;
  if (!result.response) {
    failure = result.failure;
  } else if (result.response->status < 200 || result.response->status > 299) {
    // Any status outside 200 to 299 is a failure, whatever the body says; a 301 ends here too.
    failure = "Backend returned HTTP " + std::to_string(result.response->status) + ": " +
              ServiceText::body(result.response->body);
  } else {
    auto decoded = PortCheckCodec::decode(result.response->body);
    response = decoded.value;
    failure = decoded.error;
  }
  // The engine may have started while the backend probed (a startup delay
  // ending); its "listening" was said before this answer, and the status
  // line must end on the answer.
  state_.applyPostedEngineEvents();
  if (response) {
    state_.reportPortCheckResult(*response, parameters_.port, parameters_.interfaceLabel);
  } else {
    state_.reportPortCheckFailure(failure);
  }
  finish();
}

// Gives the port up to another user, while the request goes on and its answer is still reported.
// Tests on other ports are left alone.
void PortForwardingTest::releaseProbeTransport(uint16_t port) {
  if (probe_ && parameters_.port == port) stopProbe();
}

// May be called repeatedly: once the probe is gone, further calls do nothing.
void PortForwardingTest::stopProbe() {
  if (!probe_) return;
  probe_->stop();
  probe_.reset();
}

void PortForwardingTest::finish() {
  // Checked again, since the report before this may have shown a modal alert, during which the
  // state can go away.
  if (alive_.expired()) return;
  auto& running = state_.udpMatchState().portTests;
  // The list may hold the last reference; this one keeps the test alive until the erase is done.
  auto self = shared_from_this();
  running.erase(std::remove(running.begin(), running.end(), self), running.end());
}

// ---- The state's side.

void BridgeAppState::testPortForwarding(uint16_t port) {
  assertGuiThread();
  PortForwardingTest::Parameters parameters;
  parameters.port = port;
  parameters.backendURL = trimmedText(portCheckBackendURL());
  // Without a backend there is nothing to ask: no probe socket, no request.
  if (parameters.backendURL.empty()) {
    showAlert("Port-check Backend Not Configured",
              "A real port-forwarding test requires an external server that probes your public IP from outside your "
              "network.\n\nConfigure the Ardvex port-check backend URL in the saved configuration or use the default "
              "deployed service.");
    return;
  }
  parameters.selected = selectedNetworkInterface();
  parameters.interfaceLabel = parameters.selected ? parameters.selected->displayName() : std::string("Any");
  parameters.advertisedAddresses = advertisedLocalAddresses();
  if (parameters.selected) {
    parameters.bindHost = parameters.selected->address;
    if (!isPrivateIPv4Address(parameters.selected->address)) parameters.probeAddress = parameters.selected->address;
  }
  // Reuse needs both an enabled engine and the same port: with the engine on 5000, a test of 6000
  // opens its own probe.
  parameters.reuseLiveSocket = engineEnabled() && activeMediaListenPort_ == port;
  setStatusText("Probing public UDP port on " + parameters.interfaceLabel + "…");
  logStatus("Port forwarding test started for UDP " + std::to_string(port) + " on " + parameters.interfaceLabel +
            " via " + PortForwardingTest::displayURL(parameters.backendURL));
  auto test = std::make_shared<PortForwardingTest>(*this, std::move(parameters));
  // Listed before it starts, because start can fail and finish within the call, and finish must
  // find the test to remove it.
  udpMatch_.portTests.push_back(test);
  test->start();
}

// Stops probes without taking tests off the list, so the loop's iterators stay valid.
void BridgeAppState::releaseProbeTransportsOnPort(uint16_t port) {
  assertGuiThread();
  for (const auto& test : udpMatch_.portTests) test->releaseProbeTransport(port);
}

void BridgeAppState::applyPostedEngineEvents() {
  assertGuiThread();
  hop_->drain();
}

void BridgeAppState::reportPortCheckResult(const PortCheckResponse& response, uint16_t port,
                                           const std::string& interfaceLabel) {
  assertGuiThread();
  const std::string portText = std::to_string(port);
  if (response.ok) {
    const std::string roundTrip =
        response.durationMs ? " (round-trip " + std::to_string(*response.durationMs) + " ms)" : std::string();
    presentModalAlert({kResultsTitle, "Congratulations!\n\nYour UDP port " + portText + " is forwarded correctly!",
                       {"OK"}, false, std::nullopt});
    setStatusText("Port " + portText + " reachable from Internet");
    const std::string host = response.publicHost ? ServiceText::reason(*response.publicHost) : "public address";
    // Without a public port in the answer the tested one is shown: for port 5000 and no host
    // either, the log says "public address:5000".
    const std::string publicPort = response.publicPort ? std::to_string(*response.publicPort) : portText;
    logStatus("Port forwarding test: success on " + interfaceLabel + " via external probe " + host + ":" + publicPort +
              roundTrip);
    return;
  }
  showAlert(kResultsTitle, "The UDP port is NOT forwarded correctly.\n\nPlease check firewall forwarding rules.");
  // A negative answer without an error text is reported as "no response".
  const std::string reason = response.error ? ServiceText::reason(*response.error) : "no response";
  setStatusText("Port forwarding test failed: " + reason);
  logStatus("Port forwarding test: external probe did not arrive on " + interfaceLabel + " (" + reason + ")");
}

// The alert stays general; the actual cause goes to the status line and the log.
void BridgeAppState::reportPortCheckFailure(const std::string& description) {
  assertGuiThread();
  showAlert(kResultsTitle,
            "The port forwarding test could not be completed.\n\nPlease check your Internet connection and Port-check "
            "Backend URL.");
  setStatusText("Port forwarding test failed: " + description);
  logStatus("Port forwarding test failed: " + description);
}

}  // namespace ardvex::app
