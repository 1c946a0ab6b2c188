#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexApp/state/matching/UDPMatchClient.h"
#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexCore/transport/ArdvexSTUN.h"
#include "platform/scheduler/Scheduler.h"

namespace ardvex::app {

class BridgeAppState;

// One row's name match: its public endpoint by STUN, a registration, a
// poll a second until the service names the peer, then the peer handed to
// routing. Everything on the GUI thread, as callbacks; a request in flight
// keeps the session alive until it returns. Cancellation is cooperative:
// a cancelled session marks no row and writes no line, and the answer it
// still receives is used only to close a registration it no longer wants.
class UDPMatchSession : public std::enable_shared_from_this<UDPMatchSession> {
 public:
  // Fixed at the start; row edits restart the session instead.
  struct Parameters {
    Uuid connectionID;
    std::string registerURL;
    std::string pollURL;
    std::string localName;
    std::string peerName;
    std::optional<std::string> passwordHash;
    uint16_t listenPort = 0;
    std::vector<std::string> localAddresses;
  };

  UDPMatchSession(BridgeAppState& state, Parameters parameters);

  void start();
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Ended by itself: matched, failed, or cancelled and settled.
  bool ended() const { return ended_; }
  const Parameters& parameters() const { return parameters_; }

  // Register's candidates from the discovered endpoints: host candidates
  // ("host") first, then the reflexive ones ("srflx"), de-duplicated; the
  // public endpoint is the first "srflx" one, else the first candidate.
  static UDPMatchRegisterRequest registerRequest(const Parameters& parameters,
                                                 const std::vector<transport::ArdvexSTUN::MappedEndpoint>& endpoints,
                                                 std::optional<std::string> clientID);

 private:
  // The state while it lives, else nothing.
  BridgeAppState* state() const;
  void discovered(std::vector<transport::ArdvexSTUN::MappedEndpoint> endpoints);
  void registered(UDPMatchClient::Result<UDPMatchRegisterResponse> result);
  void schedulePoll();
  void poll();
  void polled(UDPMatchClient::Result<UDPMatchPollResponse> result);
  void end() {
    ended_ = true;
    pollTimer_.reset();
  }

  BridgeAppState& state_;
  std::weak_ptr<const int> alive_;
  std::shared_ptr<platform::Scheduler> scheduler_;
  Parameters parameters_;
  std::string clientID_;
  std::unique_ptr<platform::Scheduler::Timer> pollTimer_;
  bool cancelled_ = false;
  bool ended_ = false;
};

// Sends the close of a registration from a task of its own; its answer and
// every error are ignored. Nothing without a service address.
void closeUDPMatchRegistration(BridgeAppState& state, const std::string& clientID);

}  // namespace ardvex::app
