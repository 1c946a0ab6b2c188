// The route builders as values: sessions of one connection by mode, latency
// and rate; receive routes and buffers from crosspoints and rows.

#include <gtest/gtest.h>

#include <algorithm>

#include "ArdvexApp/state/routing/AudioRouteBuilders.h"

namespace ardvex::app::test {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

// Each case puts one connection row through buildTransmitSession, which returns a variant: a
// session plan, or a string that says why the row is skipped. The send map is the same for every
// case, so differences in the result come from mode, latency, ramp, rate, name and destination
// alone.
TEST(AudioRouteBuildersTest, TransmitSessionByModeLatencyAndRate) {
  struct Case {
    const char* what;
    TransmitStreamMode mode;
    double latencyMs;
    // A ramp value takes the place of the row's latency when the frame count is worked out, but
    // the texts still show the row's own latency. A ramp of 10 ms on a 20 ms row gives 480 frames
    // next to lat=20.0ms; a ramp of 7 ms gives 7 x 48 = 336 frames, which is refused with a
    // message that names 5.0 ms.
    std::optional<double> ramp;
    // The PCM cases run at this rate. The Opus ones come out at 48000 even where the setting is 96
    // kHz, as the 2.5 ms case shows.
    ConnectSampleRate rate;
    // In the detail text each blank becomes one underscore and runs are not merged, so "A B  C"
    // reads "A_B__C".
    std::string name;
    std::optional<uint32_t> destination;
    // The detail text after the name, or the message of a skip.
    std::string expected;
    // Frames are latency times rate: 2.5 ms at 48000 is 120, 5 ms at 96000 is 480, 10 ms at 44100
    // is 441. Zero, the default, marks a case that must be skipped, and the loop below branches on
    // it.
    int64_t frames = 0;
    int64_t sampleRate = 0;
  } cases[] = {
      {"voice under 20 ms", TransmitStreamMode::voice, 10, {}, ConnectSampleRate::rate48000, "V", {},
       "To use latencies under 20ms, Mode must be set to 'Audio'."},
      {"audio at 2.5 ms", TransmitStreamMode::audio, 2.5, {}, ConnectSampleRate::rate96000, "Studio B", {},
       "Studio_B:ch=2:mode=Audio:lat=2.5ms:frames=120:rate=48000:codec=opus:dst=none", 120, 48000},
      {"ramp at 7 ms is no Opus size", TransmitStreamMode::audio, 5, 7.0, ConnectSampleRate::rate48000, "A", {},
       "Opus route has invalid frame size 336 at 5.0 ms."},
      {"ramp at an Opus size", TransmitStreamMode::voice, 20, 10.0, ConnectSampleRate::rate48000, "A", 9,
       "A:ch=2:mode=Voice:lat=20.0ms:frames=480:rate=48000:codec=opus:dst=9", 480, 48000},
      {"PCM 24 at 96 kHz", TransmitStreamMode::pcm24, 5, {}, ConnectSampleRate::rate96000, "A B  C", 77,
       "A_B__C:ch=2:mode=PCM 24:lat=5.0ms:frames=480:rate=96000:codec=pcm24:dst=77", 480, 96000},
      {"PCM 16 at 44.1 kHz", TransmitStreamMode::pcm16, 10, {}, ConnectSampleRate::rate44100, "A", {},
       "A:ch=2:mode=PCM 16:lat=10.0ms:frames=441:rate=44100:codec=pcm16:dst=none", 441, 44100},
      {"PCM float", TransmitStreamMode::pcmFloat32, 20, {}, ConnectSampleRate::rate48000, "", {},
       ":ch=2:mode=PCM Float32:lat=20.0ms:frames=960:rate=48000:codec=pcm:dst=none", 960, 48000},
      {"PCM mode rejects an odd latency", TransmitStreamMode::pcm24, 7, {}, ConnectSampleRate::rate48000, "A", {},
       "PCM 24 is not valid at 7.0 ms."},
  };
  // The index is the connection's channel counted from 0, the value is the capture channel counted
  // from 1, and 0 means nothing is routed there. Filling two slots is what gives ch=2 in every
  // detail text.
  TransmitSendMap sendMap;
  sendMap.channels[0] = 1;
  sendMap.channels[1] = 2;
  sendMap.gains[1] = 0.5f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArdvexConnection row;
    row.name = c.name;
    row.transmitMode = c.mode;
    row.transmitLatencyMs = c.latencyMs;
    row.encoderBitRate = EncoderBitRate::kbps96;
    // The fields are filled by position, so a change to their order in TransmitSessionInputs has
    // to be carried over here.
    TransmitSessionInputs inputs{"127.0.0.3:40000", 5, c.destination, c.ramp, c.rate};
    auto built = buildTransmitSession(row, sendMap, inputs);
    if (c.frames == 0) {
      // An ASSERT is needed before std::get, which throws when the variant holds the other type.
      // It also leaves the whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(std::holds_alternative<std::string>(built));
      EXPECT_EQ(std::get<std::string>(built), c.expected);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TransmitSessionPlan>(built));
    const auto& plan = std::get<TransmitSessionPlan>(built);
    // An empty name shows as the start of the connection's UUID.
    EXPECT_EQ(plan.detail, c.name.empty() ? row.id.uuidString().substr(0, 8) + c.expected : c.expected);
    const auto& s = plan.session;
    EXPECT_EQ(s.sessionID, row.id.uuidString());
    EXPECT_EQ(s.packetFrameCount, c.frames);
    EXPECT_EQ(s.sampleRate, c.sampleRate);
    EXPECT_EQ(s.destinationStreamID, c.destination);
    EXPECT_EQ(s.endpointKey, std::optional<std::string>("127.0.0.3:40000"));
    // These are the zero-based slots, not the capture channels 1 and 2 that were stored in them.
    EXPECT_EQ(s.activeTransmitChannels, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.sendGains[1], 0.5f);
    // The bit rate is per channel and is filled from the row in the PCM cases as well, where no
    // Opus encoder uses it.
    EXPECT_EQ(s.opusBitratePerChannel, 96000);
    EXPECT_EQ(s.voiceMode, c.mode == TransmitStreamMode::voice);
  }
}

// One capture device feeds several connections: the result has one map per connection route ID,
// and a route counts only if it starts at the named device and ends at a connection output with a
// channel from 1 to 128.
TEST(AudioRouteBuildersTest, SendMapsFromOneCaptureDevice) {
  devices::InternalRoutingEngine routing([](std::string_view) {});
  const std::string a = "connection-connect-A", b = "connection-connect-B";
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 3}, {Kind::connectionOutput, a, "", 1});
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 4}, {Kind::connectionOutput, a, "", 128});
  // This route and the gain for "|2" below belong together: the gain's key is well formed, but the
  // route comes from another device, so slot 1 must stay 0.
  routing.toggleRoute({Kind::coreAudioInput, "other", "", 1}, {Kind::connectionOutput, a, "", 2});
  // Channel 129 is one past the last slot. It must be dropped and must not wrap round or grow the
  // vector.
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 1}, {Kind::connectionOutput, a, "", 129});
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 1}, {Kind::connectionOutput, b, "", 5});
  // It carries the same ID as connection A but a different kind, so matching by ID alone would
  // wrongly fill slot 5.
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 1}, {Kind::coreAudioOutput, a, "", 6});
  const auto maps = buildTransmitSendMaps(routing.routes(), "mic", {{a + "|128", 0.25f}, {a + "|2", 0.1f}});
  // The size is asserted first because maps.at() below throws for a missing key.
  ASSERT_EQ(maps.size(), 2u);
  const auto& mapA = maps.at(a);
  std::vector<int> expected(128, 0);
  // Connection channel 1 lands in slot 0 with capture channel 3, and channel 128 in slot 127 with
  // capture channel 4. Comparing the whole vector also proves that the other 126 slots stay empty.
  expected[0] = 3;
  expected[127] = 4;
  EXPECT_EQ(mapA.channels, expected) << "other devices, other kinds and channel 129 are ignored";
  EXPECT_EQ(mapA.gains[127], 0.25f);
  EXPECT_EQ(mapA.gains[0], 1.0f);
  EXPECT_EQ(maps.at(b).channels[4], 1);
}

// A gain key is a route ID, a bar and a channel in plain decimal digits. Spellings that a lenient
// number parser would accept, such as "01", "+1" or "1x", must match nothing.
TEST(AudioRouteBuildersTest, SendMapGainsOnlyByTheirExactKey) {
  devices::InternalRoutingEngine routing([](std::string_view) {});
  // A route ID may itself hold a bar: the channel is after the last one.
  const std::string a = "connection-connect-A", barred = "connection-x|y";
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 1}, {Kind::connectionOutput, a, "", 1});
  // Channel 12 sits beside channel 1 so that a match by prefix would show: the key ending in "|1"
  // may set slot 0 but not slot 11.
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 2}, {Kind::connectionOutput, a, "", 12});
  routing.toggleRoute({Kind::coreAudioInput, "mic", "", 3}, {Kind::connectionOutput, barred, "", 3});
  const struct {
    std::string key;
    std::string routeID;  // empty: the gain reaches no map
    size_t slot;
  } cases[] = {
      {a + "|1", a, 0},
      {a + "|12", a, 11},
      {barred + "|3", barred, 2},
      {a + "|01", "", 0},
      {a + "|+1", "", 0},
      {a + "| 1", "", 0},
      {a + "|1x", "", 0},
      {a + "|", "", 0},
      {a + "|0", "", 0},
      {a + "|129", "", 0},
      {a + "|5", "", 4},  // a slot without a route keeps unity
      {"connection-connect-B|1", "", 0},
      {"connection-x|3", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Only the gain changes from case to case. The routes alone decide which maps exist, so a key
    // for an unknown connection must not create a third one.
    const auto maps = buildTransmitSendMaps(routing.routes(), "mic", {{c.key, 0.5f}});
    ASSERT_EQ(maps.size(), 2u);
    for (const auto& [routeID, map] : maps) {
      for (size_t slot = 0; slot < map.gains.size(); ++slot) {
        // When the case has an empty route ID this is false for both maps, so every slot is
        // expected at unity and the slot given in the case plays no part.
        const bool set = routeID == c.routeID && slot == c.slot;
        EXPECT_EQ(map.gains[slot], set ? 0.5f : 1.0f) << routeID << " slot " << slot;
      }
    }
  }
}

// Receive settings and receive routes are both found by going from a connection row to its peer
// stream, so the same five rows and one stream map serve the whole test.
TEST(AudioRouteBuildersTest, ReceiveRoutesAndBuffers) {
  ArdvexConnection direct, matched, disabled, silent, automatic;
  direct.receiveAudioBufferMs = 80;
  matched.udpMatchEnabled = true;
  // UDP matching is what turns on the conservative release for stream 20; its 120 ms are taken
  // over as they are.
  matched.receiveAudioBufferMs = 120;
  disabled.enabled = false;
  automatic.receiveBufferAutoEnabled = true;
  // With the automatic buffer on, the stored 300 ms are not used: the expected buffer for stream
  // 300 is 40 ms.
  automatic.receiveAudioBufferMs = 300;
  const std::vector<ArdvexConnection> rows{direct, matched, disabled, silent, automatic};
  // Stream 100 belongs to the direct row; the matched row has two streams
  // and uses the lowest; the silent row has none.
  const PeerStreamMap streams{{100, direct.id}, {20, matched.id}, {21, matched.id}, {5, disabled.id},
                              {300, automatic.id}};

  // Three streams remain out of five. Stream 21 loses to 20 as the higher one of the same row, and
  // stream 5 belongs to a disabled row.
  const auto buffers = receiveBufferSettings(rows, streams);
  EXPECT_EQ(buffers.buffers, (std::map<uint32_t, double>{{20, 120}, {100, 80}, {300, 40}}));
  EXPECT_EQ(buffers.automaticLatency, (std::map<uint32_t, bool>{{20, false}, {100, false}, {300, true}}));
  EXPECT_EQ(buffers.conservativeRelease, (std::map<uint32_t, bool>{{20, true}, {100, false}, {300, false}}));
  EXPECT_EQ(receiveBufferAuditDetails(buffers),
            (std::vector<std::string>{"receiveBuffers=100:80ms,20:120ms,300:40ms",
                                      "receiveAuto=100:off,20:off,300:on",
                                      "receiveConservativeRelease=100:off,20:on,300:off"}))
      << "sorted as texts: 100 before 20";
  EXPECT_EQ(receiveBufferSettings(rows, {}), ReceiveBufferSettings{});

  struct Case {
    const char* what;
    // The fields are the row's UUID, the receive channel, the output channel and a level in
    // tenths. The level is divided by 10 and held between 0 and 1: 5 gives 0.5, 25 gives 1.0 and
    // -3 gives 0.0.
    ReceiveCrosspoint crosspoint;
    std::optional<engine::PCMReceiveRoute> route;  // in the list of its output
  } cases[] = {
      {"unity", {direct.id.uuidString(), 1, 1, 10}, engine::PCMReceiveRoute{100, 1, 1.0f, true}},
      {"above unity", {direct.id.uuidString(), 2, 1, 25}, engine::PCMReceiveRoute{100, 2, 1.0f, true}},
      {"half", {direct.id.uuidString(), 3, 2, 5}, engine::PCMReceiveRoute{100, 3, 0.5f, true}},
      {"zero", {direct.id.uuidString(), 4, 2, 0}, engine::PCMReceiveRoute{100, 4, 0.0f, true}},
      {"negative", {direct.id.uuidString(), 5, 2, -3}, engine::PCMReceiveRoute{100, 5, 0.0f, true}},
      {"lowest stream of the row", {matched.id.uuidString(), 128, 128, 10}, engine::PCMReceiveRoute{20, 128, 1.0f, true}},
      {"output 0", {direct.id.uuidString(), 1, 0, 10}, std::nullopt},
      {"output 129", {direct.id.uuidString(), 1, 129, 10}, std::nullopt},
      {"receive 0", {direct.id.uuidString(), 0, 1, 10}, std::nullopt},
      {"receive 129", {direct.id.uuidString(), 129, 1, 10}, std::nullopt},
      {"no UUID", {"default", 1, 1, 10}, std::nullopt},
      {"unknown row", {Uuid::random().uuidString(), 1, 1, 10}, std::nullopt},
      {"disabled row", {disabled.id.uuidString(), 1, 1, 10}, std::nullopt},
      {"no peer stream", {silent.id.uuidString(), 1, 1, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto table = buildReceiveRoutes({{c.crosspoint.id(), c.crosspoint}}, rows, streams);
    // The table has one list per output channel whatever is routed, so an ignored crosspoint
    // leaves 128 empty lists and not a shorter table.
    ASSERT_EQ(table.size(), 128u);
    EXPECT_EQ(receiveRouteCount(table), c.route ? 1u : 0u);
    if (c.route) {
      // The index is formed only for cases that route, whose outputs lie between 1 and 128. For
      // output 0 the cast of -1 to size_t would give a huge index.
      EXPECT_EQ(table[size_t(c.crosspoint.outputChannel - 1)], std::vector{*c.route});
    }
  }
  {
    // All of them at once, rows that route and rows that do not side by
    // side in key order: each crosspoint still finds its own row's stream.
    ReceiveCrosspoints mixed;
    ReceiveRouteTable expected(128);
    for (const auto& c : cases) {
      // The crosspoints are keyed by their own IDs. The random UUID of the unknown row was made
      // once with the case table, so it is the same row here as in the loop above.
      mixed[c.crosspoint.id()] = c.crosspoint;
      if (c.route) expected[size_t(c.crosspoint.outputChannel - 1)].push_back(*c.route);
    }
    // The builder returns each list in canonical order. Sorting the expected lists the same way
    // lets the case table be reordered or extended freely.
    for (auto& list : expected) std::sort(list.begin(), list.end(), engine::PCMReceiveRoute::canonicalOrder);
    EXPECT_EQ(buildReceiveRoutes(mixed, rows, streams), expected);
  }

  // Several crosspoints to one output: by stream, then receive channel.
  ReceiveCrosspoints all;
  // Receive channel 7 is put in before 2, and stream 100 before stream 20, so the expected order
  // cannot simply be the order in which they were added.
  for (const ReceiveCrosspoint& c : {ReceiveCrosspoint{direct.id.uuidString(), 7, 3, 10},
                                     ReceiveCrosspoint{direct.id.uuidString(), 2, 3, 10},
                                     ReceiveCrosspoint{matched.id.uuidString(), 9, 3, 10}}) {
    all[c.id()] = c;
  }
  const auto table = buildReceiveRoutes(all, rows, streams);
  // Index 2 is output 3. Stream 20 comes first although its receive channel 9 is the highest,
  // because the stream is compared before the channel.
  EXPECT_EQ(table[2], (std::vector<engine::PCMReceiveRoute>{{20, 9, 1.0f, true}, {100, 2, 1.0f, true},
                                                            {100, 7, 1.0f, true}}));
}

}  // namespace
}  // namespace ardvex::app::test
