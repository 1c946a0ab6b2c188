// The diagnostics file: the state and every connection as JSON, then the
// whole event log. It holds no secrets, so the lock does not stop it.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/DiagnosticBundle.h"
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "platform/calendar/TimeZone.h"
#include "platform/host/PrivateFile.h"

namespace ardvex::app {

std::string BridgeAppState::diagnosticsText() {
  assertGuiThread();
  DiagnosticBundle bundle;
  bundle.connections.reserve(connections().size());
  for (const auto& row : connections()) {
    DiagnosticBundle::Connection entry;
    entry.name = row.name;
    entry.enabled = row.enabled;
    entry.host = row.host;
    entry.port = row.port;
    entry.receiveEnabled = row.receiveEnabled;
    entry.transmitEnabled = row.transmitEnabled;
    entry.status = std::string(rawValue(row.status));
    entry.txMbps = row.txMbps;
    entry.rxMbps = row.rxMbps;
    entry.lossPercent = row.lossPercent;
    entry.jitterMs = row.jitterMs;
    if (auto stats = tables_.connectionStats.find(row.id);
        stats != tables_.connectionStats.end() && stats->second.latencyInitialized) {
      entry.latencyMs = std::max(0.0, stats->second.latencyMs * 2);
    }
    // The same smoothing step as a redraw of the connections table.
    if (auto breakdown = audioLatencyBreakdown(row.id)) {
      entry.audioLatencyMs = displayedAudioLatencyMs(row.id, breakdown->totalMs());
    }
    bundle.connections.push_back(std::move(entry));
  }

  bundle.exportedAt = LifecycleFiles::iso8601(platform_.scheduler->wallClockNow());
  bundle.localName = localName();
  bundle.udpListenPort = effectiveUDPListenPort();
  const auto interface = selectedNetworkInterface();
  bundle.networkInterface = interface ? interface->displayName() : "Any";
  bundle.connectionState = std::string(rawValue(connectionState()));
  bundle.route = std::string(rawValue(route()));
  bundle.statusText = statusText();
  if (auto input = selectedInputDevice()) bundle.inputDevice = input->name;
  if (auto output = selectedOutputDevice()) bundle.outputDevice = output->name;
  bundle.incomingSampleRate = rawValue(incomingSampleRate());
  bundle.outgoingSampleRate = rawValue(outgoingSampleRate());
  bundle.audioDiagnostics = audioDiagnostics();

  const std::string log = platform_.log->contents();
  return bundle.fileText(LifecycleFiles::iso8601(platform_.scheduler->wallClockNow()), log);
}

void BridgeAppState::exportDiagnostics() {
  assertGuiThread();
  // Ill-formed UTF-8 is replaced on the way in, so the text always
  // converts.
  const std::string text = diagnosticsText();
  platform::UiServices::FilePanel panel;
  panel.title = "Export Diagnostics";
  panel.suggestedName =
      LifecycleFiles::diagnosticsFileName(platform_.scheduler->wallClockNow(), *platform::captureHostTimeZone());
  panel.fileExtensions = {"txt"};
  panel.filterName = "Text";
  const auto chosen = platform_.ui->chooseFileToSave(panel);
  if (!chosen || chosen->empty()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (auto failure = platform::PrivateFile::writeAtomically(*chosen, {data, text.size()})) {
    setStatusText("Diagnostics export failed: " + *failure);
    return;
  }
  // The status line keeps the short text; the path goes to the session log.
  setStatusText("Diagnostics exported");
  logStatus("Diagnostics exported to " + *chosen);
}

}  // namespace ardvex::app
