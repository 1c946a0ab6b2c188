// The General page's network, receive runtime and diagnostics sections.

#include <QApplication>
#include <QHBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsOptions.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

namespace ardvex::ui {
namespace {

using Fields = app::BridgeAppStateFields;

const QString kLocalNameHelp = QStringLiteral(
    "The name that identifies this computer on the Ardvex network. Remote users enter this exact name to connect to "
    "you.");

// A text cell keeps its tooltip for its own locked and unlocked texts; the
// row's help sits on a host around it, which shows it where the cell has
// none (tooltip events travel up to the parent).
QWidget* withHelp(QWidget* control, const QString& help, QWidget* parent) {
  auto* host = new QWidget(parent);
  auto* layout = new QHBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(control);
  host->setToolTip(help);
  host->setFixedSize(control->size());
  return host;
}

}  // namespace

ArdvexNativeTextField GeneralSettingsView::localNameField() const {
  ArdvexNativeTextField field;
  field.isEnabled = !state_.isUILocked();
  field.text = {[this] { return QString::fromStdString(state_.localName()); },
                [this](const QString& text) { state_.setLocalName(text.toStdString()); }};
  field.textAlignment = Qt::AlignLeft;
  field.lockedTooltip = QStringLiteral("Stop active Connections before changing the Local Ardvex Name.");
  field.unlockedTooltip = kLocalNameHelp;
  field.sanitize = sanitizeFieldText;
  field.onTextChanged = [this] { state_.scheduleLocalIdentityChange(); };
  // Ending the edit applies the name at once; the pending delayed
  // application is cancelled so it cannot apply it a second time.
  field.onCommit = [this] { state_.applyLocalIdentityChangeNow(); };
  return field;
}

ArdvexNativeTextField GeneralSettingsView::portField() {
  ArdvexNativeTextField field;
  field.isEnabled = !state_.isUILocked();
  field.text = {[this] { return QString::fromStdString(state_.udpListenPort()); },
                [this](const QString& text) { state_.setUdpListenPort(text.toStdString()); }};
  field.placeholder = QStringLiteral("32102");
  field.isMonospaced = true;
  field.textAlignment = Qt::AlignRight;
  field.sanitize = sanitizeFieldText;
  field.onCommit = [this] {
    // Only an edit the port check ends is remembered: it must not alert twice.
    if (portCheckArmed_) portCommittedForPortCheck_ = true;
    state_.applyUDPListenPortChange();
  };
  return field;
}

QWidget* GeneralSettingsView::networkSection() {
  auto& c = controls_;
  auto name = localNameField();
  c.localName = name.make(this).release();
  c.localName->setFixedSize(layout_.controlColumnWidth(), layout_.controlHeight);
  follow({&Fields::localNameChanged, &Fields::isUILockedChanged},
         [this] { localNameField().update(*controls_.localName); });

  c.port = portField().make(this).release();
  c.port->setFixedSize(layout_.compactFieldWidth, layout_.controlHeight);
  follow({&Fields::udpListenPortChanged, &Fields::isUILockedChanged}, [this] { portField().update(*controls_.port); });

  c.checkPort = new FormControlButton(QStringLiteral("Check Port Status"), layout_.controlHeight, true, this);
  c.checkPort->setFixedSize(layout_.actionButtonWidth, layout_.controlHeight);
  c.checkPort->setToolTip(QStringLiteral(
      "Test whether your Ardvex port is reachable from the internet. Useful for diagnosing firewall or router issues."));
  // Pressing it must not take the focus (committing the port before the
  // press is seen): the check ends the edit itself, and so knows about it.
  // Tab still reaches it.
  c.checkPort->setFocusPolicy(Qt::TabFocus);
  QObject::connect(c.checkPort, &QAbstractButton::pressed, this, [this] {
    portCheckArmed_ = true;
    portCommittedForPortCheck_ = false;
  });
  QObject::connect(c.checkPort, &QAbstractButton::clicked, this, [this] { checkPortStatus(); });
  // A press released off the button checks nothing: disarm after the click.
  QObject::connect(c.checkPort, &QAbstractButton::released, this, [this] {
    QMetaObject::invokeMethod(this, [this] { portCheckArmed_ = false; }, Qt::QueuedConnection);
  });
  follow({&Fields::isUILockedChanged}, [this] { controls_.checkPort->setEnabled(!state_.isUILocked()); });

  c.networkInterface = new WidthLockedPicker<std::optional<std::string>>(
      {},
      Binding<std::optional<std::string>>{
          [this] { return state_.selectedNetworkInterfaceID(); },
          [this](const std::optional<std::string>& name) { state_.selectNetworkInterface(name); }},
      layout_.controlColumnWidth(), this);
  c.networkInterface->setToolTip(
      QStringLiteral("Which network interface Ardvex uses. 'Any' lets the system route to each peer; pick a specific "
                     "one to keep Ardvex on a single dedicated network."));
  follow({&Fields::networkInterfacesChanged, &Fields::selectedNetworkInterfaceIDChanged, &Fields::isUILockedChanged},
         [this] {
           // setOptions re-reads the selection; a name no longer listed shows "Any".
           std::vector<WidthLockedPicker<std::optional<std::string>>::Option> options;
           for (auto& [value, title] : general::interfaceChoices(state_.networkInterfaces())) {
             options.push_back({value, title});
           }
           controls_.networkInterface->setOptions(std::move(options));
           controls_.networkInterface->setEnabled(!state_.isUILocked());
         });

  const std::vector<QWidget*> rows = {
      layout_.settingsRow(QStringLiteral("Local Ardvex Name"), {withHelp(c.localName, kLocalNameHelp, this)}),
      layout_.settingsRow(
          QStringLiteral("UDP Port"),
          {withHelp(c.port,
                    QStringLiteral("Network port used to receive Ardvex audio. Leave blank to use the default (") +
                        QStringLiteral("32102") +
                        QString::fromUtf8("). Both computers must agree on this port — or each can set its own and "
                                          "target the other's."),
                    this),
           c.checkPort}),
      layout_.settingsRow(QStringLiteral("Network Interface"), {c.networkInterface}),
  };
  return layout_.settingsSection(QStringLiteral("Network Identity & Transport"), rows);
}

QWidget* GeneralSettingsView::receiveRuntimeSection() {
  auto& c = controls_;
  c.exclusiveAccess = pill(QStringLiteral(
      "Take full control of the receive audio device while Ardvex is running. Improves audio reliability and prevents "
      "the system from changing the sample rate, but no other app can use this device until Ardvex releases it."));
  // The switch writes the field; the handler below applies it.
  QObject::connect(c.exclusiveAccess, &QAbstractButton::clicked, this,
                   [this](bool on) { state_.BridgeAppStateFields::setOpenExclusiveAccess(on); });
  follow({&Fields::isUILockedChanged}, [this] {
    controls_.exclusiveAccess->setChecked(state_.openExclusiveAccess());
    controls_.exclusiveAccess->setEnabled(!state_.isUILocked());
  });
  // Every change of the value while the page shows is applied, whoever made
  // it, the operation's own turning it back off included.
  QObject::connect(&state_, &Fields::openExclusiveAccessChanged, this, [this] {
    ++refreshes_;
    controls_.exclusiveAccess->setChecked(state_.openExclusiveAccess());
    state_.setOpenExclusiveAccess();
  });

  c.latencyAdjustment = pill(QStringLiteral(
      "Keep active receive connections aligned to one shared latency target. Turn off to let each connection use its "
      "own receive buffer."));
  QObject::connect(c.latencyAdjustment, &QAbstractButton::clicked, this,
                   [this](bool on) { confirmLatencyAdjustment(on); });
  follow({&Fields::automaticLatencyAdjustmentEnabledChanged, &Fields::isUILockedChanged}, [this] {
    controls_.latencyAdjustment->setChecked(state_.automaticLatencyAdjustmentEnabled());
    controls_.latencyAdjustment->setEnabled(!state_.isUILocked());
  });

  const std::vector<QWidget*> rows = {
      layout_.settingsRow(QStringLiteral("Receive Audio Device Exclusive Access"), {c.exclusiveAccess}),
      layout_.settingsRow(QStringLiteral("Global Receive Latency Adjustment"), {c.latencyAdjustment}),
  };
  return layout_.settingsSection(QStringLiteral("Receive Audio Runtime"), rows);
}

QWidget* GeneralSettingsView::diagnosticsSection() {
  auto& c = controls_;
  c.exportDiagnostics = new FormControlButton(QStringLiteral("Export"), layout_.controlHeight, true, this);
  c.exportDiagnostics->setFixedSize(layout_.shortButtonWidth, layout_.controlHeight);
  c.exportDiagnostics->setToolTip(QString::fromUtf8(
      "Save the full session log plus a config snapshot, connection metrics, and audio counters to one text file. "
      "Ardvex keeps no log on disk otherwise — this export is the only file it writes."));
  QObject::connect(c.exportDiagnostics, &QAbstractButton::clicked, this, [this] { state_.exportDiagnostics(); });
  follow({&Fields::isUILockedChanged}, [this] { controls_.exportDiagnostics->setEnabled(!state_.isUILocked()); });
  return layout_.settingsSection(QStringLiteral("Diagnostics"),
                                 {layout_.settingsRow(QStringLiteral("Log Files"), {c.exportDiagnostics})});
}

void GeneralSettingsView::checkPortStatus() {
  // End editing in this window: a port being typed commits (and alerts on
  // an invalid one) before it is read.
  if (!portCheckArmed_) portCommittedForPortCheck_ = false;
  portCheckArmed_ = true;
  if (QWidget* focus = QApplication::focusWidget(); focus && focus->window() == window()) focus->clearFocus();
  portCheckArmed_ = false;
  // The commit has shown "Invalid UDP Port." already: once is enough.
  if (portCommittedForPortCheck_ && !app::parseUDPListenPort(state_.udpListenPort())) return;
  const auto port = state_.validatedUDPListenPort(true);
  if (!port) return;
  state_.saveConfiguration();
  state_.testPortForwarding(*port);
}

void GeneralSettingsView::confirmLatencyAdjustment(bool value) {
  if (value != state_.automaticLatencyAdjustmentEnabled()) {
    const std::string message =
        value ? "Turning ON aligns every active receive connection to the largest of their configured buffers, so all "
                "incoming streams share the same latency. You can still change any connection's buffer or set it to "
                "Auto — the shared value re-aligns on the fly. Continue?"
              : "Turning OFF returns each connection to its own receive buffer setting. Streams that were aligned to a "
                "larger value may briefly re-prebuffer (short audible drop). Continue?";
    if (state_.confirmAction("Global Receive Latency Adjustment", message, value ? "Turn On" : "Turn Off")) {
      state_.BridgeAppStateFields::setAutomaticLatencyAdjustmentEnabled(value);
      state_.setAutomaticLatencyAdjustmentEnabled();
    }
  }
  // Cancelled, the switch snaps back to the stored value.
  controls_.latencyAdjustment->setChecked(state_.automaticLatencyAdjustmentEnabled());
}

}  // namespace ardvex::ui
