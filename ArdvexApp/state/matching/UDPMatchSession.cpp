/*
 * Runs one name match from start to end as a chain of callbacks: discover public endpoints,
 * register them with the service, then poll until a peer is matched. Each step first checks
 * cancelled_ and whether the app state still exists, and calls end() when it cannot go on.
 * Requests in flight hold the session strongly, while the poll timer holds it weakly. The client
 * ID the service hands out is stored in the state per connection, so a later registration for that
 * connection sends it again.
 */
#include "ArdvexApp/state/matching/UDPMatchSession.h"

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/matching/codec/ServiceText.h"
#include "ArdvexCore/transport/ArdvexICECandidatePolicy.h"

namespace ardvex::app {
namespace {

constexpr const char* kFailed = "UDP Match failed";

// The service's "error" as a row reason, else the generic failure.
std::string failureReason(const std::optional<std::string>& error) {
  return error ? ServiceText::reason(*error) : std::string(kFailed);
}

}  // namespace

UDPMatchSession::UDPMatchSession(BridgeAppState& state, Parameters parameters)
    : state_(state),
      alive_(state.aliveToken()),
      scheduler_(state.platform().scheduler),
      parameters_(std::move(parameters)) {}

// state_ is a plain reference that may outlive its object, so callbacks must go through this check
// and not touch state_ directly.
BridgeAppState* UDPMatchSession::state() const { return alive_.expired() ? nullptr : &state_; }

void UDPMatchSession::start() {
  if (cancelled_) return end();
  std::weak_ptr<UDPMatchSession> weak = weak_from_this();
  state_.discoverReflexiveEndpoints(
      BridgeAppState::kSTUNDiscoveryRounds, BridgeAppState::kSTUNRequestTimeout,
      [weak] {
        // A session that no longer exists counts as cancelled, which stops the discovery at its
        // next check.
        auto self = weak.lock();
        return !self || self->cancelled_;
      },
      [self = shared_from_this()](BridgeAppState::STUNEndpoints endpoints) { self->discovered(std::move(endpoints)); });
}

// Requests in flight are not aborted: their callbacks see cancelled_ and end the session. Dropping
// the timer stops a poll that has not begun.
void UDPMatchSession::cancel() {
  cancelled_ = true;
  pollTimer_.reset();
}

// Passes local addresses and discovered endpoints through the candidate policy, then names one of
// the results as the public endpoint.
UDPMatchRegisterRequest UDPMatchSession::registerRequest(
    const Parameters& parameters, const std::vector<transport::ArdvexSTUN::MappedEndpoint>& endpoints,
    std::optional<std::string> clientID) {
  namespace policy = transport::ArdvexICECandidatePolicy;
  std::vector<policy::Endpoint> reflexive;
  for (const auto& e : endpoints) reflexive.push_back(policy::Endpoint{e.host, e.port});
  UDPMatchRegisterRequest request;
  request.clientID = std::move(clientID);
  request.localName = parameters.localName;
  request.peerName = parameters.peerName;
  request.passwordHash = parameters.passwordHash;
  request.listenPort = parameters.listenPort;
  for (const auto& c : policy::makeCandidates(parameters.localAddresses, parameters.listenPort, reflexive)) {
    request.candidates.push_back(UDPMatchCandidate{c.host, c.port, std::string(c.kind == policy::Kind::srflx ? "srflx" : "host")});
  }
  for (const auto& c : request.candidates) {
    if (c.kind == "srflx") {
      request.publicEndpoint = UDPMatchEndpoint{c.host, c.port};
      break;
    }
  }
  if (!request.publicEndpoint && !request.candidates.empty()) {
    request.publicEndpoint = UDPMatchEndpoint{request.candidates.front().host, request.candidates.front().port};
  }
  return request;
}

void UDPMatchSession::discovered(std::vector<transport::ArdvexSTUN::MappedEndpoint> endpoints) {
  auto* state = this->state();
  if (cancelled_ || state == nullptr) return end();
  if (endpoints.empty()) {
    state->reportSTUNDiscoveryFailure(parameters_.connectionID, parameters_.peerName);
    return end();
  }
  std::optional<std::string> clientID;
  const auto& ids = state->udpMatchState().clientIDs;
  // An ID from an earlier registration of this connection goes along; otherwise the request
  // carries none.
  if (auto it = ids.find(parameters_.connectionID); it != ids.end()) clientID = it->second;
  // The hash lives in the request body only for the length of this call.
  auto request = registerRequest(parameters_, endpoints, std::move(clientID));
  UDPMatchClient(state->httpClient())
      .sendRegister(request, parameters_.registerURL,
                    [self = shared_from_this()](auto result) { self->registered(std::move(result)); });
}

void UDPMatchSession::registered(UDPMatchClient::Result<UDPMatchRegisterResponse> result) {
  auto* state = this->state();
  // Tested apart from cancelled_, unlike in the other steps, because a cancelled session still
  // needs the state to close its registration.
  if (state == nullptr) return end();
  if (cancelled_) {
    // Nobody wants this registration any more: it must not linger on the
    // service.
    if (result.value && result.value->ok && result.value->clientID) {
      closeUDPMatchRegistration(*state, *result.value->clientID);
    }
    return end();
  }
  if (!result.value) {
    state->reportUDPMatchFailure(parameters_.connectionID, result.error.description);
    return end();
  }
  if (result.value->ok && result.value->clientID) {
    clientID_ = *result.value->clientID;
    // Kept beyond this session's life, for discovered() to find on the next attempt.
    state->udpMatchState().clientIDs[parameters_.connectionID] = clientID_;
    return schedulePoll();
  }
  state->markConnectionDisconnected(parameters_.connectionID, failureReason(result.value->error));
  end();
}

void UDPMatchSession::schedulePoll() {
  if (cancelled_ || alive_.expired()) return end();
  std::weak_ptr<UDPMatchSession> weak = weak_from_this();
  // The session owns the timer, so a strong capture here would form a cycle and keep both alive.
  pollTimer_ = scheduler_->singleShot(BridgeAppState::kUDPMatchPollInterval, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void UDPMatchSession::poll() {
  auto* state = this->state();
  if (cancelled_ || state == nullptr) return end();
  auto url = UDPMatchClient::pollURL(parameters_.pollURL, clientID_);
  // No request goes out without a usable URL; the next interval tries again.
  if (!url) return schedulePoll();
  UDPMatchClient(state->httpClient()).sendPoll(*url, [self = shared_from_this()](auto result) {
    self->polled(std::move(result));
  });
}

void UDPMatchSession::polled(UDPMatchClient::Result<UDPMatchPollResponse> result) {
  auto* state = this->state();
  if (cancelled_ || state == nullptr) return end();
  if (!result.value) {
    state->reportUDPMatchFailure(parameters_.connectionID, result.error.description);
    return end();
  }
  const auto& answer = *result.value;
  if (answer.ok && answer.matched && answer.peer) {
    // The session ends before the peer is routed. answer still refers to this call's own result,
    // and the caller's self keeps parameters_ valid, so both can be used afterwards.
    end();
    state->routeUDPMatchPeer(*answer.peer, parameters_.connectionID);
    return;
  }
  // A refusal from the service marks the connection, but polling goes on, just as it does for an
  // answer without a match. A failed call, by contrast, has already ended the session above.
  if (!answer.ok) state->markConnectionDisconnected(parameters_.connectionID, failureReason(answer.error));
  schedulePoll();
}

// Best effort: without a URL nothing is sent, and the outcome of the request is ignored. The ID
// stored in clientIDs is left as it is.
void closeUDPMatchRegistration(BridgeAppState& state, const std::string& clientID) {
  auto url = state.udpMatchURL("/udp-match/close");
  if (!url) return;
  UDPMatchClient(state.httpClient()).sendClose(UDPMatchCloseRequest{clientID}, *url, [](auto) {});
}

}  // namespace ardvex::app
