// The pages' derivations and the matrix's cell actions against a real
// state object, without widgets.

#include "ArdvexApp/ui/matrix/MatrixPaneData.h"

#include "ArdvexApp/ui/matrix/tests/MatrixPageTestSupport.h"

namespace ardvex::ui {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;
using PageMode = StreamMatrixMode;
using testing::PageFixture;

class MatrixPaneDataTest : public PageFixture {
 protected:
  app::ReceiveCrosspoint crosspoint(const app::Uuid& id, int64_t rx, int64_t out, double mix = 10) {
    return app::ReceiveCrosspoint{id.uuidString(), rx, out, mix};
  }
  void setCrosspoints(std::initializer_list<app::ReceiveCrosspoint> list) {
    app::ReceiveCrosspoints map;
    for (const auto& c : list) map[c.id()] = c;
    state_->setReceiveCrosspoints(map);
  }
  devices::InternalAudioEndpoint capture(int64_t channel, const std::string& uid = "uid-In") {
    return {Kind::coreAudioInput, uid, "In", channel};
  }
};

TEST(MatrixPaneBanksTest, BankStartsAndChannels) {
  struct Case {
    int start, count, size;
    int normalized;
    std::vector<int> channels;
  };
  const Case cases[] = {
      {1, 128, 128, 1, channelRange(128)},
      {0, 128, 128, 1, channelRange(128)},
      {-5, 0, 128, 1, {}},
      {65, 128, 64, 65, {}},
      {100, 128, 64, 65, {}},
      {500, 128, 64, 65, {}},
      {2, 3, 2, 1, {1, 2}},
      {3, 3, 2, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.count << " " << c.size);
    EXPECT_EQ(normalizedBankStart(c.start, c.count, c.size), c.normalized);
    const auto channels = bankChannels(c.start, c.count, c.size);
    if (!c.channels.empty() || c.count < 1) EXPECT_EQ(channels, c.channels);
    else ASSERT_EQ(channels.front(), c.normalized);
  }
  EXPECT_EQ(bankChannels(100, 128, 64).back(), 128);
  const auto options = outputBankOptions(128, 64);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], std::make_pair(1, QStringLiteral("1-64")));
  EXPECT_EQ(options[1], std::make_pair(65, QStringLiteral("65-128")));
  EXPECT_EQ(outputBankOptions(128, 128).size(), 1u);
}

TEST(MatrixPaneBanksTest, CellWidthNeverBelowTheCell) {
  for (double w : {0.0, 1.0, -5.0, 3000.0, std::nan("")}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(matrixCellWidth(w, 128), 24);
  }
  EXPECT_EQ(matrixCellWidth(3200, 128), 25);
  EXPECT_EQ(matrixCellWidth(100, 0), 100);
}

TEST_F(MatrixPaneDataTest, ActiveConnectionFallsBackToTheFirstRow) {
  EXPECT_EQ(activeConnectionID(*state_), std::nullopt);
  EXPECT_EQ(connectionsSignature(state_->connections(), PageMode::receive), "");
  const auto list = rows({"A", "B"});
  state_->setSelectedConnectionID(list[1].id);
  EXPECT_EQ(activeConnectionID(*state_), list[1].id);
  state_->setSelectedConnectionID(app::Uuid::random());
  EXPECT_EQ(activeConnectionID(*state_), list[0].id);
  state_->setSelectedConnectionID(std::nullopt);
  EXPECT_EQ(activeConnectionID(*state_), list[0].id);
}

TEST_F(MatrixPaneDataTest, SignatureFieldsByPage) {
  const auto list = rows({" Studio "});
  const std::string id = list[0].id.uuidString();
  ASSERT_EQ(QString::fromStdString(id), QString::fromStdString(id).toUpper());
  EXPECT_EQ(connectionsSignature(state_->connections(), PageMode::receive).toStdString(), id + ":1:Studio:10.0.0.2");
  auto row = list[0];
  row.transmitMode = app::TransmitStreamMode::voice;
  row.transmitLatencyMs = 20;
  EXPECT_EQ(connectionsSignature({row, row}, PageMode::transmit).toStdString(),
            id + ":1:Studio:10.0.0.2:1:Voice:20.0|" + id + ":1:Studio:10.0.0.2:1:Voice:20.0");
  row.transmitLatencyMs = 2.5;
  EXPECT_TRUE(connectionsSignature({row}, PageMode::transmit).endsWith(":Voice:2.5"));

  struct Case {
    const char* what;
    std::function<void(app::ArdvexConnection&)> edit;
    bool receiveChanges;
    bool transmitChanges;
  };
  const Case cases[] = {
      {"name", [](auto& r) { r.name = "Other"; }, true, true},
      {"host", [](auto& r) { r.host = "10.0.0.9"; }, true, true},
      {"enabled", [](auto& r) { r.enabled = false; }, true, true},
      {"transmit flag", [](auto& r) { r.transmitEnabled = false; }, false, true},
      {"mode", [](auto& r) { r.transmitMode = app::TransmitStreamMode::pcm16; }, false, true},
      {"latency", [](auto& r) { r.transmitLatencyMs = 5; }, false, true},
      {"buffer", [](auto& r) { r.receiveAudioBufferMs = 40; }, false, false},
      {"name padding", [](auto& r) { r.name = "Studio\n"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app::ArdvexConnection edited = list[0];
    c.edit(edited);
    EXPECT_EQ(connectionsSignature({edited}, PageMode::receive) != connectionsSignature(list, PageMode::receive),
              c.receiveChanges);
    EXPECT_EQ(connectionsSignature({edited}, PageMode::transmit) != connectionsSignature(list, PageMode::transmit),
              c.transmitChanges);
  }
}

TEST_F(MatrixPaneDataTest, ReceiveMixesAndOtherConnectionsCells) {
  devices(2, 2);
  const auto list = rows({"A", "B"});
  const auto a = list[0].id;
  const auto b = list[1].id;
  setCrosspoints({crosspoint(a, 1, 1, 10), crosspoint(a, 130, 2, 5), crosspoint(a, 2, 3, 12), crosspoint(a, 3, 3, -3),
                  crosspoint(a, 4, 90, 4), crosspoint(b, 3, 4)});
  using Map = std::unordered_map<MatrixCellKey, double>;
  using Set = std::unordered_set<MatrixCellKey>;
  // RX 130 is beyond the transport: neither own nor another's; a column
  // beyond the device's outputs is still the connection's own.
  EXPECT_EQ(receiveMixMap(*state_, a), (Map{{{1, 1}, 10}, {{2, 3}, 10}, {{3, 3}, 0}, {{4, 90}, 4}}));
  EXPECT_EQ(receiveOtherConnectionCells(*state_, a), (Set{{3, 4}}));
  EXPECT_EQ(receiveMixMap(*state_, b), (Map{{{3, 4}, 10}}));
  EXPECT_EQ(receiveOtherConnectionCells(*state_, b), (Set{{1, 1}, {2, 3}, {3, 3}, {4, 90}}));
  EXPECT_TRUE(receiveMixMap(*state_, std::nullopt).empty());
  EXPECT_EQ(receiveOtherConnectionCells(*state_, std::nullopt).size(), 5u);
}

TEST_F(MatrixPaneDataTest, ChannelCountsFollowTheDevices) {
  struct Case {
    int64_t inputs, outputs;
    bool withDevices;
    int receiveAvailable, transmitAvailable;
    size_t receiveColumns, transmitRows;
  };
  const Case cases[] = {
      {16, 2, true, 2, 16, 128, 128},
      {200, 200, true, 128, 128, 128, 128},
      {0, 0, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputs << "/" << c.outputs);
    freshState();
    if (c.withDevices) devices(c.inputs, c.outputs);
    EXPECT_EQ(receiveAvailableChannelCount(*state_), c.receiveAvailable);
    EXPECT_EQ(transmitAvailableChannelCount(*state_), c.transmitAvailable);
    EXPECT_EQ(matrixColumnChannels(*state_, PageMode::receive, 1).size(), c.receiveColumns);
    EXPECT_EQ(transmitChannels(*state_).size(), c.transmitRows);
    EXPECT_EQ(matrixColumnChannels(*state_, PageMode::transmit, 1).size(), 128u);
  }
}

TEST_F(MatrixPaneDataTest, TransmitSourcesGainsAndOtherConnections) {
  devices(16, 2);
  const auto list = rows({"A", "B"});
  const auto a = list[0].id;
  toggleMatrixCell(*state_, PageMode::transmit, 5, 2);
  EXPECT_EQ(transmitSourceMap(*state_, a), (std::unordered_map<int, int>{{2, 5}}));
  EXPECT_EQ(transmitGainMap(*state_, a), (std::unordered_map<int, float>{{2, 1.0f}}));
  setTransmitGain(*state_, 2, 7.5);
  EXPECT_EQ(transmitGainMap(*state_, a), (std::unordered_map<int, float>{{2, 0.75f}}));
  setTransmitGain(*state_, 2, 11);
  EXPECT_TRUE(state_->transmitGains().empty());
  setTransmitGain(*state_, 2, -1);
  EXPECT_EQ(transmitGainMap(*state_, a), (std::unordered_map<int, float>{{2, 0.0f}}));

  // B's route shows as another connection's on A; a deleted connection's
  // route shows nowhere.
  state_->toggleTransmitPatch(capture(7), transmitDestinationEndpoint(list[1].id, 9));
  state_->toggleTransmitPatch(capture(8), transmitDestinationEndpoint(app::Uuid::random(), 10));
  EXPECT_EQ(transmitOtherConnectionCells(*state_, a), (std::unordered_set<MatrixCellKey>{{7, 9}}));
  EXPECT_EQ(transmitOtherConnectionCells(*state_, list[1].id), (std::unordered_set<MatrixCellKey>{{5, 2}}));
  EXPECT_EQ(transmitSourceMap(*state_, list[1].id), (std::unordered_map<int, int>{{9, 7}}));
  EXPECT_EQ(transmitDestinationEndpoint(std::nullopt, 3).deviceUID, "connection-connect-default");
  EXPECT_EQ(transmitDestinationEndpoint(a, 3).deviceName, "Connection Connect");
}

TEST_F(MatrixPaneDataTest, CellActionsForTheActiveConnection) {
  devices(16, 4);
  const auto list = rows({"A", "B"});
  const auto b = list[1].id;
  state_->setSelectedConnectionID(b);
  toggleMatrixCell(*state_, PageMode::receive, 2, 3);
  EXPECT_TRUE(state_->isReceivePatched(b, 2, 3));
  setReceiveMixValue(*state_, 2, 3, 5);
  EXPECT_EQ(state_->receiveMixValue(b, 2, 3), 5);
  const std::string status = state_->statusText();
  removeReceiveCell(*state_, 1, 1);  // not patched: nothing, not even a status line
  EXPECT_EQ(state_->statusText(), status);
  EXPECT_EQ(state_->receiveCrosspointsForConnection(b), 1);
  removeReceiveCell(*state_, 2, 3);
  EXPECT_EQ(state_->receiveCrosspointsForConnection(b), 0);

  toggleMatrixCell(*state_, PageMode::transmit, 5, 2);
  removeTransmitCell(*state_, 6, 2);  // channel 2 is fed from 5: nothing
  EXPECT_EQ(transmitSourceMap(*state_, b), (std::unordered_map<int, int>{{2, 5}}));
  removeTransmitCell(*state_, 5, 2);
  EXPECT_TRUE(transmitSourceMap(*state_, b).empty());

  // Without a capture device nothing toggles or goes.
  toggleMatrixCell(*state_, PageMode::transmit, 5, 2);
  state_->setSelectedInputDeviceID(std::nullopt);
  toggleMatrixCell(*state_, PageMode::transmit, 1, 1);
  removeTransmitCell(*state_, 5, 2);
  EXPECT_EQ(transmitSourceMap(*state_, b), (std::unordered_map<int, int>{{2, 5}}));

  // Without a connection the receive actions do nothing.
  state_->setConnections({});
  toggleMatrixCell(*state_, PageMode::receive, 1, 1);
  setReceiveMixValue(*state_, 1, 1, 5);
  EXPECT_TRUE(state_->receiveCrosspoints().empty());
}

// After a capture-device change the old device's routes still show as
// patched (the source map does not compare devices). Remove from the gain
// pop-over must take such a route away, with its gain, rather than close
// having removed nothing.
TEST_F(MatrixPaneDataTest, RemoveTransmitCellTakesARouteOfThePreviousCaptureDevice) {
  devices(16, 2);
  const auto a = rows({"A"})[0].id;
  state_->toggleTransmitPatch(capture(5, "uid-Old"), transmitDestinationEndpoint(a, 2));
  setTransmitGain(*state_, 2, 5);
  ASSERT_EQ(transmitSourceMap(*state_, a), (std::unordered_map<int, int>{{2, 5}}));
  ASSERT_FALSE(state_->transmitGains().empty());
  removeTransmitCell(*state_, 6, 2);
  EXPECT_EQ(transmitSourceMap(*state_, a).size(), 1u);
  removeTransmitCell(*state_, 5, 2);
  EXPECT_TRUE(transmitSourceMap(*state_, a).empty());
  EXPECT_TRUE(state_->transmitGains().empty());
  EXPECT_TRUE(state_->bridgeRouting().routes().empty());
}

TEST_F(MatrixPaneDataTest, LabelAndLevelMaps) {
  devices(2, 2);
  const auto a = rows({"A"})[0].id;
  state_->setReceiveChannelLabel("Kick", 1, a);
  state_->setReceiveChannelLabel("RX 3", 3, a);
  const auto channels = channelRange(4);
  EXPECT_EQ(channelLabelMap(*state_, PageMode::receive, channels, a), (std::map<int, QString>{{1, "Kick"}}));
  EXPECT_TRUE(channelLabelMap(*state_, PageMode::receive, channels, std::nullopt).empty());
  app::LevelArray meters(3, 0.5f);
  state_->setReceiveMeters(meters);
  state_->setLocalMeters(meters);
  // A selected connection that is not receiving shows zero levels.
  EXPECT_EQ(receiveLevels(*state_, channels, a), (std::map<int, float>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  receiving(a);
  EXPECT_EQ(receiveLevels(*state_, channels, a), (std::map<int, float>{{1, 0.5f}, {2, 0.5f}, {3, 0.5f}, {4, 0}}));
  EXPECT_EQ(transmitLevels(*state_, channels), (std::map<int, float>{{1, 0.5f}, {2, 0.5f}, {3, 0.5f}, {4, 0}}));
}

}  // namespace
}  // namespace ardvex::ui
