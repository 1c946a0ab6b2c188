#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"

namespace ardvex::app::test {
namespace {

// Whole seconds of the shared clock (each side's watchdog, probe and
// greeting), each followed by delivery until `done` holds; false when
// `seconds` passed without it.
bool withinFakeSeconds(TwoStateHarness& h, int seconds, const std::function<bool()>& done) {
  for (int s = 0; s < seconds; ++s) {
    h.a.m.scheduler->advance(std::chrono::seconds(1));
    if (h.runUntil(done, 250)) return true;
  }
  return false;
}

// `speaker`'s transport sends audio of its row's stream to `listener`, which
// hears it when its filter lets it through to the engine.
bool hearsAudio(TwoStateHarness& h, StudioSide& listener, StudioSide& speaker) {
  static uint32_t sequence = 1;
  const uint32_t stream = speaker.state->localStreamID(speaker.rowID());
  const transport::NativeDirectTransport::EndpointKeys to{h.endpointOf(listener)};
  listener.state->packetMetricCoalescer().drain();
  return h.runUntil(
      [&] {
        speaker.state->transport().sendAudioPacket(pcmPacket(stream, sequence++), to);
        const auto drained = listener.state->packetMetricCoalescer().drain();
        return std::any_of(drained.begin(), drained.end(), [&](const PacketMetric& m) { return m.streamID == stream; });
      },
      300);
}

void setRowPassword(StudioSide& side, const std::string& password) {
  auto row = side.row();
  row.password = password;
  side.state->applyConnectionChange(row);
}

// B's password is changed on its live row: what A proved under the old one
// no longer counts on either side. Both rows read the mismatch and audio
// stops both ways within a few seconds; once the two agree again (B's
// password set back, or A's changed too) the link comes back by itself.
TEST(CredentialChangeTest, APasswordChangedOnALiveRowMustBeProvenAgain) {
  for (const bool encryption : {false, true}) {
    for (const bool undone : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "encryption " << (encryption ? "on" : "off") << ", "
                                        << (undone ? "B's password set back" : "A's password changed too"));
      TwoStateHarness::Options o;
      o.passwordA = o.passwordB = "secretpw1";
      o.encryptionA = o.encryptionB = encryption;
      TwoStateHarness h(o);
      h.startBoth();
      ASSERT_TRUE(h.runUntil([&] { return h.bothConnected(); }));
      ASSERT_TRUE(hearsAudio(h, h.a, h.b));
      ASSERT_TRUE(hearsAudio(h, h.b, h.a));

      setRowPassword(h.b, "wrongpw");
      EXPECT_TRUE(withinFakeSeconds(h, 5, [&] {
        return h.a.row().statusReason == "Password mismatch" && h.b.row().statusReason == "Password mismatch";
      })) << h.a.row().statusReason << " / " << h.b.row().statusReason;
      for (auto* side : {&h.a, &h.b}) {
        EXPECT_EQ(side->row().status, ArdvexConnectionStatus::warning) << side->name;
        EXPECT_FALSE(side->state->runtimeTables().secureSessionByConnectionID.contains(side->rowID())) << side->name;
      }
      EXPECT_FALSE(hearsAudio(h, h.a, h.b));
      EXPECT_FALSE(hearsAudio(h, h.b, h.a));
      // Still refused a few seconds on: nothing the old password earned
      // brings the row back.
      withinFakeSeconds(h, 3, [] { return false; });
      EXPECT_EQ(h.a.row().statusReason, "Password mismatch");
      EXPECT_EQ(h.b.row().statusReason, "Password mismatch");

      if (undone) {
        setRowPassword(h.b, "secretpw1");
      } else {
        setRowPassword(h.a, "wrongpw");
      }
      EXPECT_TRUE(withinFakeSeconds(h, 5, [&] { return h.bothConnected(); }))
          << h.a.row().statusReason << " / " << h.b.row().statusReason;
      EXPECT_EQ(h.a.row().statusReason, "Connected");
      EXPECT_EQ(h.b.row().statusReason, "Connected");
      EXPECT_TRUE(hearsAudio(h, h.a, h.b));
      EXPECT_TRUE(hearsAudio(h, h.b, h.a));
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test
