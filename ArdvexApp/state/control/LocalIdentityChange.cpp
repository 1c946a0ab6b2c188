// A new local name while connections are up: peers check it in the
// handshake, so every enabled row is re-validated under it.
//
// The identity is the cleaned name without surrounding white space; the
// last applied one makes the change idempotent, also across an idle spell
// (it is stored even when no session runs, and that session's next cycle
// uses it anyway).

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/EntryRefusal.h"
#include "ArdvexApp/state/model/TextFilters.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

void BridgeAppState::cleanLocalName() {
  setLocalName(removeControlCharacters(platform::nfcComposed(localName())));
}

void BridgeAppState::applyLocalIdentityChange() {
  assertGuiThread();
  cleanLocalName();
  const std::string identity = platform::trimmingWhitespaceAndNewlines(localName());
  saveConfiguration();
  if (lastAppliedLocalNameIdentity_ == identity) return;
  lastAppliedLocalNameIdentity_ = identity;
  if (!isRunning()) return;

  bool changed = false;
  const size_t count = connections().size();
  for (size_t i = 0; i < count && i < connections().size(); ++i) {
    if (!connections()[i].enabled) continue;
    const Uuid id = connections()[i].id;
    purgeConnectionState(id);
    // The purge may have rewritten the row (meters, labels): read it again.
    auto index = indexOfConnection(id);
    if (!index) continue;
    auto row = connections()[*index];
    row.status = ArdvexConnectionStatus::validating;
    row.statusReason = "Waiting for updated handshake";
    row.clearLiveFigures();
    replaceConnection(*index, row);
    changed = true;
  }
  if (changed) {
    refreshAudioFilter();
    updateAudioRoutes();
    saveConfiguration();
  }
  broadcastControlMessage();
  std::string shown = identity.empty() ? effectiveLocalName() : identity;
  if (shown.empty()) shown = "<empty>";
  logStatus("Local Ardvex identity changed to " + shown + "; handshakes refreshed");
}

void BridgeAppState::scheduleLocalIdentityChange() {
  assertGuiThread();
  cleanLocalName();
  // A name the commit will refuse is neither saved nor applied meanwhile.
  if (refusedLocalName(localName())) {
    localNameDebounceTask_.reset();
    return;
  }
  saveConfiguration();
  restartTask(localNameDebounceTask_, kLocalNameApplyDelay, [this] {
    // Clearing the field ends this closure: keep what is needed on the stack.
    auto* self = this;
    self->localNameDebounceTask_.reset();
    self->applyLocalIdentityChange();
  });
}

void BridgeAppState::applyLocalIdentityChangeNow() {
  assertGuiThread();
  localNameDebounceTask_.reset();
  cleanLocalName();
  // Refused where it was typed: the name goes into every handshake and
  // every line about this computer, here and at the peers. The name in
  // effect comes back.
  if (auto refusal = refusedLocalName(localName())) {
    const std::string typed = displayablePeerName(localName(), 64);
    setLocalName(lastAppliedLocalNameIdentity_.value_or(std::string()));
    logStatus("Refused Local Ardvex Name \"" + typed + "\" \u2014 " + refusal->message);
    setStatusText(refusal->message);
    showAlert(refusal->title, refusal->message);
  }
  applyLocalIdentityChange();
}

}  // namespace ardvex::app
