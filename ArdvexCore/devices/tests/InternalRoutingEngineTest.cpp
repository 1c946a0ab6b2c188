/*
 * Exercises a routing table that holds one source per destination endpoint, and the text and JSON
 * forms of its entries. The fixture gives the engine a log callback that collects lines and an
 * observer that counts changes, so a test calls a mutator such as toggleRoute or replaceRoutes and
 * then looks at the table, the log or the count. A second source for the same destination replaces
 * the first, while one source may appear under several destinations. The InternalRouteTest cases
 * need no engine and check ids, raw values and decoding on plain values.
 */
#include "ArdvexCore/devices/InternalRoutingEngine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvex::devices {
namespace {

using Kind = InternalAudioEndpoint::Kind;

// The UID is fixed at "X", so two captures differ in identity only by channel; the name may vary
// without making a new endpoint.
InternalAudioEndpoint capture(int64_t channel, std::string name = "Interface") {
  return {Kind::coreAudioInput, "X", std::move(name), channel};
}
InternalAudioEndpoint send(int64_t channel, std::string uid = "conn-A") {
  return {Kind::connectionOutput, std::move(uid), "Studio", channel};
}

struct RoutingEngineTest : ::testing::Test {
  std::vector<std::string> logged;
  // The callback writes into the fixture, so logged is declared before the engine and is still
  // alive when the engine is destroyed.
  InternalRoutingEngine engine{[this](std::string_view line) { logged.emplace_back(line); }};
  int notifications = 0;
  void SetUp() override {
    engine.addObserver([this](const InternalRoutingEngine::Routes&) { ++notifications; });
  }
};

TEST_F(RoutingEngineTest, ToggleAddsReplacesAndRemoves) {
  engine.toggleRoute(capture(1), send(1));
  engine.toggleRoute(capture(1), send(1));
  EXPECT_TRUE(engine.routes().empty()) << "toggling twice restores the table";

  engine.toggleRoute(capture(1), send(1));
  // Same destination, other source: the toggle replaces the source, so the size stays 1. Toggling
  // that current pair again removes it.
  engine.toggleRoute(capture(2), send(1));
  ASSERT_EQ(engine.routes().size(), 1u);
  EXPECT_EQ(engine.route(send(1))->source, capture(2));
  engine.toggleRoute(capture(2), send(1));
  EXPECT_TRUE(engine.routes().empty()) << "the replaced source does not come back";

  // One source may feed many destinations.
  engine.toggleRoute(capture(1), send(1));
  engine.toggleRoute(capture(1), send(2));
  EXPECT_EQ(engine.routes().size(), 2u);
  // Two calls cancel out, three add, replace and remove, and two fan out: 2 + 3 + 2 = 7. A
  // replacement notifies once, not as a removal plus an addition.
  EXPECT_EQ(notifications, 7) << "one notification per call";
}

TEST_F(RoutingEngineTest, NamesDoNotCountForIdentity) {
  engine.toggleRoute(capture(1, "Old name"), send(1));
  auto renamed = send(1);
  renamed.deviceName = "Renamed";
  ASSERT_NE(engine.route(renamed), nullptr);
  // Both names differ from the stored ones, yet this is the same pair and is removed. If names
  // counted, a route would remain.
  engine.toggleRoute(capture(1, "New name"), renamed);
  EXPECT_TRUE(engine.routes().empty());
  // Endpoints that compare equal must hash alike, or a hashed lookup would miss an entry after a
  // rename.
  EXPECT_EQ(std::hash<InternalAudioEndpoint>{}(capture(3, "a")), std::hash<InternalAudioEndpoint>{}(capture(3, "b")));
}

TEST_F(RoutingEngineTest, RemoveRoutesMatchesKindAndExactUID) {
  engine.toggleRoute(capture(1), send(1, "conn-A"));
  engine.toggleRoute(capture(2), send(2, "conn-A"));
  engine.toggleRoute(capture(3), send(1, "conn-B"));
  InternalAudioEndpoint inbound{Kind::connectionInput, "conn-C", "", 1};
  engine.toggleRoute(capture(4), inbound);

  // UID and kind must both match: conn-C exists only as a connectionInput, so none of the four
  // routes goes.
  engine.removeRoutes("conn-C", Kind::connectionOutput);
  EXPECT_EQ(engine.routes().size(), 4u) << "a UID that only has connectionInput destinations";
  engine.removeRoutes("CONN-A", Kind::connectionOutput);
  EXPECT_EQ(engine.routes().size(), 4u) << "UIDs compare exactly";
  // Drops both conn-A channels and leaves conn-B and the inbound route; removal by kind then takes
  // conn-B.
  engine.removeRoutes("conn-A", Kind::connectionOutput);
  EXPECT_EQ(engine.routes().size(), 2u);
  engine.removeRoutesToKind(Kind::connectionOutput);
  ASSERT_EQ(engine.routes().size(), 1u);
  EXPECT_NE(engine.route(inbound), nullptr);
  engine.removeAllRoutes();
  EXPECT_TRUE(engine.routes().empty());
}

TEST_F(RoutingEngineTest, ReplaceRoutesKeepsTheLastOfDuplicateDestinations) {
  engine.toggleRoute(capture(9), send(9));
  // The old table is discarded, so send(9) goes too. Of the two entries for send(1) the later,
  // capture(3), wins, and the log line names the dropped capture(1).
  engine.replaceRoutes({{capture(1), send(1)}, {capture(2), send(2)}, {capture(3), send(1)}});
  ASSERT_EQ(engine.routes().size(), 2u);
  EXPECT_EQ(engine.route(send(1))->source, capture(3));
  EXPECT_EQ(engine.route(send(9)), nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Route coreAudioInput-X-1 -> connectionOutput-conn-A-1 dropped: a later route names the same destination");
  for (const auto& [destination, route] : engine.routes()) EXPECT_EQ(destination, route.destination);
}

TEST(InternalRouteTest, IdsAndRawValues) {
  InternalRoute route{capture(3), send(7)};
  EXPECT_EQ(capture(3).id(), "coreAudioInput-X-3");
  EXPECT_EQ(route.id(), "connectionOutput-conn-A-7");
  // A route takes its id from the destination alone, so another source keeps the same id.
  EXPECT_EQ((InternalRoute{capture(1), send(7)}).id(), route.id());
  EXPECT_EQ(endpointKindFromRawValue("coreAudioOutput"), Kind::coreAudioOutput);
  EXPECT_EQ(endpointKindFromRawValue("remoteOutput"), std::nullopt) << "legacy texts are for decoding only";
  EXPECT_EQ(routeModeFromRawValue("localInputToTransmit"), InternalRouteMode::localInputToTransmit);
  EXPECT_EQ(routeModeFromRawValue("other"), std::nullopt);
}

TEST(InternalRouteTest, JSONRoundTripAndLegacyKinds) {
  // The input has reordered keys, a channel of 7.0, an escaped slash and a legacy kind. Decoding
  // accepts them; encoding writes a fixed key order, the current kind name, an integer channel and
  // a plain slash.
  auto j = nlohmann::json::parse(R"({"source":{"kind":"coreAudioInput","deviceUID":"X","deviceName":"In","channel":3},
      "destination":{"channel":7.0,"deviceName":"Studio","deviceUID":"conn-\/A","kind":"remoteOutput"}})");
  InternalRoute route = decodeRoute(j);
  EXPECT_EQ(route.destination.kind, Kind::connectionOutput);
  EXPECT_EQ(route.destination.deviceUID, "conn-/A");
  EXPECT_EQ(route.destination.channel, 7);
  std::string out;
  appendJSON(out, route);
  EXPECT_EQ(out,
            R"({"source":{"kind":"coreAudioInput","deviceUID":"X","deviceName":"In","channel":3},)"
            R"("destination":{"kind":"connectionOutput","deviceUID":"conn-/A","deviceName":"Studio","channel":7}})");
  EXPECT_EQ(decodeRoute(nlohmann::json::parse(out)), route);
  EXPECT_EQ(decodeEndpoint(nlohmann::json::parse(R"({"kind":"remoteInput","deviceUID":"u","deviceName":"","channel":1})")).kind,
            Kind::connectionInput);
}

TEST(InternalRouteTest, DecodingFailures) {
  struct Case {
    const char* json;
    const char* description;
  } cases[] = {
      {R"({"kind":"midiInput","deviceUID":"X","deviceName":"n","channel":1})", "Unknown audio endpoint kind midiInput"},
      {R"({"kind":"coreAudioInput","deviceUID":"X","channel":1})", "The audio endpoint has no key \"deviceName\""},
      {R"({"kind":"coreAudioInput","deviceUID":"X","deviceName":"n","channel":1.5})",
       "\"channel\" of an audio endpoint is not an integer"},
      {R"({"kind":"coreAudioInput","deviceUID":2,"deviceName":"n","channel":1})",
       "\"deviceUID\" of an audio endpoint is not a text"},
      {R"({"kind":3,"deviceUID":"X","deviceName":"n","channel":1})", "\"kind\" of an audio endpoint is not a text"},
      {R"([1])", "The audio endpoint is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      decodeEndpoint(nlohmann::json::parse(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const RoutingDecodeError& e) {
      EXPECT_STREQ(e.what(), c.description);
    }
  }
  EXPECT_THROW(decodeRoute(nlohmann::json::parse(R"({"source":{"kind":"coreAudioInput","deviceUID":"X","deviceName":"n","channel":1}})")),
               RoutingDecodeError);
}

}  // namespace
}  // namespace ardvex::devices
