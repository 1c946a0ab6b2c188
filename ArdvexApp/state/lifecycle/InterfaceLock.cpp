// The interface lock and the quit question.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/PinVerifier.h"
#include "platform/crypto/ConstantTime.h"

namespace ardvex::app {
namespace {

const std::string kLockTitle = "Lock Ardvex";
const std::string kUnlockTitle = "Unlock Ardvex";

// The bytes must be overwritten before clear(), which only resets the length and can leave the
// characters in the buffer. The order matters: after clear() the span would cover nothing.
void wipe(std::string& text) {
  platform::secureWipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Wipes both typed texts when it goes, whatever path the caller takes.
struct TypedPINs {
  std::pair<std::string, std::string> texts;
  ~TypedPINs() {
    wipe(texts.first);
    wipe(texts.second);
  }
};

}  // namespace

// Cancel gives nothing, while an accepted prompt that carries no texts gives two empty strings, so
// callers can tell the two apart and handle the second as an empty PIN. The returned pair is a
// plain copy of what was typed, and the caller has to wipe it.
std::optional<std::pair<std::string, std::string>> BridgeAppState::promptForPIN(const std::string& title,
                                                                               const std::string& text,
                                                                               const std::string& button) {
  platform::UiServices::Alert alert{title, text, {button, "Cancel"}, true, std::make_pair("PIN", "Confirm PIN")};
  // The modal path of presentModalAlert, keeping the typed texts it drops.
  auto answer = platform_.ui->runModalAlert(alert);
  std::optional<std::pair<std::string, std::string>> pins;
  if (answer.response == platform::UiServices::kFirstButtonResponse) {
    // value_or copies here, so answer.pins keeps its full texts for the wipes below.
    pins = answer.pins.value_or(std::pair<std::string, std::string>());
  }
  // This runs after Cancel too, because text may have been typed before the prompt was dismissed.
  if (answer.pins) {
    wipe(answer.pins->first);
    wipe(answer.pins->second);
  }
  return pins;
}

// Every early return leaves the lock state as it was. The verifier is stored before the locked
// flag is set, so unlockInterface has something to check a PIN against from the first moment of
// the lock.
void BridgeAppState::lockInterface() {
  assertGuiThread();
  auto answer = promptForPIN(kLockTitle,
                             "Enter a PIN to lock the interface against changes. Audio keeps running. The PIN is not "
                             "saved — quitting is blocked while locked, and restarting Ardvex clears the lock.",
                             "Lock");
  if (!answer) return;
  TypedPINs typed{std::move(*answer)};
  wipe(answer->first);
  wipe(answer->second);
  if (typed.texts.first.empty()) {
    showAlert(kLockTitle, "PIN cannot be empty.");
    return;
  }
  if (typed.texts.first != typed.texts.second) {
    showAlert(kLockTitle, "PIN and confirmation do not match.");
    return;
  }
  auto verifier = PinVerifier::make(typed.texts.first, platform_.pinHashIterations);
  if (!verifier) {
    showAlert(kLockTitle, "The PIN could not be secured: the system's random source failed.");
    return;
  }
  lockVerifier_ = std::move(verifier);
  // Failures counted under an earlier lock must not delay the first attempt against this new PIN.
  unlockBackoff_.reset();
  setIsUILocked(true);
  platform_.ui->endEditing();
  setStatusText("Ardvex locked");
}

void BridgeAppState::unlockInterface() {
  assertGuiThread();
  // The wait is checked before prompting, so an attempt made too early costs no hash derivation
  // and is not recorded as another failure. Cancelling the prompt below is not recorded either.
  if (auto wait = unlockBackoff_.secondsToWait(platform_.scheduler->now())) {
    showAlert(kUnlockTitle, "Too many incorrect PINs. Try again in " + std::to_string(*wait) +
                                (*wait == 1 ? " second." : " seconds."));
    return;
  }
  auto answer = promptForPIN(kUnlockTitle, "Enter the PIN to unlock the interface.", "Unlock");
  if (!answer) return;
  TypedPINs typed{std::move(*answer)};
  wipe(answer->first);
  wipe(answer->second);
  const auto& [pin, confirmation] = typed.texts;
  // Short-circuiting means an empty PIN or two differing fields never reach the slow derivation in
  // matches. They still count as a failure and give the same "Incorrect PIN." message as a wrong
  // PIN.
  const bool fieldsAgree =
      !pin.empty() && platform::constantTimeEqual(std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()),
                                                  std::span(reinterpret_cast<const uint8_t*>(confirmation.data()),
                                                            confirmation.size()));
  if (fieldsAgree && lockVerifier_ && PinVerifier::matches(*lockVerifier_, pin)) {
    unlockBackoff_.reset();
    setIsUILocked(false);
    lockVerifier_.reset();
    setStatusText("Ardvex unlocked");
    return;
  }
  unlockBackoff_.recordFailure(platform_.scheduler->now());
  showAlert(kUnlockTitle, "Incorrect PIN.");
}

bool BridgeAppState::confirmQuit() {
  assertGuiThread();
  // A pending startup delay counts as active even though no connection exists yet.
  const bool active = connectionState() == ConnectionState::connecting ||
                      connectionState() == ConnectionState::connected || startupDelayActive();
  return confirmAction("Quit Ardvex?", active ? "Active audio/connect sessions will stop when Ardvex quits." : "",
                       "Quit");
}

}  // namespace ardvex::app
