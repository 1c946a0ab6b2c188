// Moving Ardvex to another computer: A exports with its passwords and is
// gone; B, a fresh machine at A's address, imports the file and connects
// to the peer P that still expects A.

#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"

namespace ardvex::app {
namespace {

using test::StudioSide;
using test::TwoStateHarness;
namespace fs = std::filesystem;

TEST(MovingMachinesTest, AnExportWithPasswordsBringsTheNewMachineOnline) {
  TwoStateHarness::Options options;
  options.passwordA = "moving-secret";
  options.passwordB = "moving-secret";
  TwoStateHarness h(options);  // h.a is A, h.b is P
  auto& a = *h.a.state;
  const Uuid rowID = h.a.rowID();
  ReceiveCrosspoint crosspoint;
  crosspoint.connectionID = rowID.uuidString();
  crosspoint.receiveChannel = 1;
  crosspoint.outputChannel = 2;
  a.setReceiveCrosspoints({{crosspoint.id(), crosspoint}});
  a.setChannelLabels({{"input-1", "Kick"}});
  a.setEngineEnabled(true);
  const auto exported = a.configurationSnapshot();

  const fs::path file = h.b.m.root / "moving.ardvex";
  h.a.m.ui->saveAnswer = file.string();
  h.a.m.ui->alertAnswers = {{platform::UiServices::kFirstButtonResponse + 1, std::nullopt}};  // Include
  a.exportConfiguration();
  h.a.state.reset();

  h.b.state->startConnection(false, false);

  StudioSide b{"Studio A", "127.0.0.2"};
  b.m.scheduler = h.a.m.scheduler;  // one clock for all
  b.state = std::make_unique<BridgeAppState>(b.m.platform());
  b.m.ui->openAnswer = file.string();
  b.m.ui->alertAnswers = {{platform::UiServices::kFirstButtonResponse + 1, std::nullopt}};  // Restore
  b.state->importConfiguration();

  ASSERT_EQ(b.state->connections().size(), 1u);
  EXPECT_EQ(b.row().id, rowID);
  EXPECT_EQ(b.row().password, "moving-secret");
  EXPECT_EQ(b.state->receiveCrosspoints(), exported.receiveCrosspoints.value());
  EXPECT_EQ(b.state->channelLabels(), exported.channelLabels);
  EXPECT_EQ(b.state->localName(), "Studio A");
  b.state->flushStorage();
  EXPECT_EQ(b.m.secrets->secrets().at(platform::connectionSecretAccount(rowID.uuidString())), "moving-secret");
  const std::string settings = *b.m.settings->textValue(kConfigurationSettingsKey);
  EXPECT_EQ(settings.find("moving-secret"), std::string::npos);

  // The import began a connect cycle; this broadcast stands in for the
  // handshake resend loop.
  b.state->broadcastControlMessage();
  const bool connected = h.runUntil([&] {
    b.state->deliverThreadEvents();
    return b.row().status == ArdvexConnectionStatus::subscribed &&
           h.b.row().status == ArdvexConnectionStatus::subscribed;
  });
  EXPECT_TRUE(connected) << "B: " << b.row().statusReason << " / P: " << h.b.row().statusReason;
  EXPECT_EQ(b.state->connectionState(), ConnectionState::connected);
  b.state.reset();
}

}  // namespace
}  // namespace ardvex::app
