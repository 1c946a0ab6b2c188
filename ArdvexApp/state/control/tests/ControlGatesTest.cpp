/*
 * Sends control messages to a row that waits for the peer "Studio B" and checks which are
 * accepted, refused or ignored, and what each leaves in the row, the status text, the logs and the
 * session table. The peer's fields are altered, built into a message and handed to deliver with a
 * source endpoint. The first test gives each case a fresh harness; the later ones send several
 * messages to one harness, to follow replays, forgeries against a connected row and repeated
 * refusals. newLines gives the lines logged since its last call, so every check of it also clears
 * the way for the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using Fields = wire::NativeControlMessage::Fields;
using Status = ArdvexConnectionStatus;

// The encoded message without its ephemeral key and encryption flag (the
// wire form has neither without the other): what a man in the middle would
// make of it to talk the row out of encryption.
std::vector<uint8_t> stripped(std::vector<uint8_t> bytes) {
  constexpr size_t kFlags = 2;
  // The message ends with the 32-byte proof, and the 32-byte key stands right before it.
  const size_t proofAt = bytes.size() - 32;
  // Cuts out the key and lets the proof slide down unchanged. Of 200 bytes, the proof starts at
  // 168, bytes 136 to 167 go, and 168 bytes remain with the proof at 136.
  bytes.erase(bytes.begin() + long(proofAt - 32), bytes.begin() + long(proofAt));
  // Clears two bits and keeps the other flags, so 0x07 becomes 0x02. The proof is not made anew,
  // so it no longer fits the bytes it came with.
  bytes[kFlags] = uint8_t(bytes[kFlags] & ~0x05);
  return bytes;
}

// One message with its source, and all that must be true once it was delivered. The cases fill the
// fields by position, so a new field has to keep the order.
struct GateCase {
  const char* name;
  // The message the peer sends (the harness's next one by default).
  std::function<wire::NativeControlMessage(ControlHarness&)> message;
  // Without a value the message arrives with no source address, which is a refusal of its own.
  std::optional<std::string> endpoint = std::string("127.0.0.3:40000");
  Status status;
  const char* reason;
  std::optional<std::string> statusText;  // none: unchanged
  // Whether a secure session exists afterwards. The same flag stands for the binding of the peer's
  // stream, since an accepted message brings both.
  bool session;
  // Compared as a whole, so an empty list demands that nothing is logged.
  std::vector<std::string> logLines;
  // When absent, nothing is checked; it does not demand that the system log stays silent.
  std::optional<std::string> systemLine;
  bool peerNamed = true;  // peerName took the message's name
};

// Alters the fields before the message is built from them, so the proof is made over the altered
// values and the case is stopped by the gate it aims at. stripped does the reverse and cuts bytes
// that are already finished.
wire::NativeControlMessage withFields(ControlHarness& h, const std::function<void(Fields&)>& change) {
  auto f = h.peer.fields(h.wallMillis());
  change(f);
  return PeerSide::received(f);
}

TEST(ControlGatesTest, EachGateRefusesOrIgnoresWithItsOwnTexts) {
  const std::string waiting = "Waiting for endpoint validation";
  // peerNamed shows how far a message got: it is false for each case stopped at or before the
  // password proof, and true for those refused after it, such as an encryption mismatch or a wrong
  // port. A name is published once its sender has proved the password.
  const GateCase cases[] = {
      {"hairpinned self-handshake, any case and blanks",
       [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.streamName = "  sTUDIO a "; }); },
       "127.0.0.3:40000", Status::validating, "Waiting for handshake", std::nullopt, false, {},
       "handleControlMessage: ignored hairpinned self-handshake", false},
      {"unknown name from the row's endpoint",
       [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.streamName = "Studio X"; }); },
       "127.0.0.3:40000", Status::warning, "Ardvex Name mismatch", "Ardvex Name mismatch", false,
       {"Refused handshake from \"Studio X\": no matching Ardvex identity configured"},
       "handleControlMessage: no matching Ardvex identity for Studio X \u2014 handshake refused", false},
      {"unknown name from a stranger",
       [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.streamName = "Studio X"; }); },
       "127.0.0.9:5000", Status::validating, "Waiting for handshake", std::nullopt, false,
       {"Refused handshake from \"Studio X\": no matching Ardvex identity configured"}, std::nullopt, false},
      {"format 2 with the right clear password",
       [](ControlHarness& h) {
         auto f = h.peer.fields(h.wallMillis());
         f.protocolVersion = 1;
         return *wire::NativeControlMessage::make(f);
       },
       "127.0.0.3:40000", Status::warning, "Protocol update required", "Peer update required", false,
       {"Connection 'Studio B' uses insecure protocol v1 \u2014 update Ardvex on the peer"}, std::nullopt, false},
      {"issued 300001 ms early",
       [](ControlHarness& h) {
         // The limit is 300000 ms, five minutes, on either side of this machine's clock. One
         // millisecond more is refused.
         return withFields(h, [&](Fields& f) { f.handshakeIssuedAtMilliseconds = uint64_t(h.wallMillis() - 300001); });
       },
       "127.0.0.3:40000", Status::warning, "Stale handshake", "Connection handshake expired", false,
       {"Connection 'Studio B' sent a stale handshake \u2014 connection denied"}, std::nullopt, false},
      {"issued 300001 ms late",
       [](ControlHarness& h) {
         // A message from the future is refused like an old one, since a peer's clock that runs
         // ahead would otherwise lengthen the life of its messages.
         return withFields(h, [&](Fields& f) { f.handshakeIssuedAtMilliseconds = uint64_t(h.wallMillis() + 300001); });
       },
       "127.0.0.3:40000", Status::warning, "Stale handshake", "Connection handshake expired", false,
       {"Connection 'Studio B' sent a stale handshake \u2014 connection denied"}, std::nullopt, false},
      {"issued 300000 ms early passes",
       [](ControlHarness& h) {
         // Exactly on the limit still counts as fresh, and the message goes on to open a session.
         return withFields(h, [&](Fields& f) { f.handshakeIssuedAtMilliseconds = uint64_t(h.wallMillis() - 300000); });
       },
       "127.0.0.3:40000", Status::validating, "Waiting for handshake", std::nullopt, true, {}, std::nullopt, true},
      {"wrong password",
       [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.password = "guess"; }); }, "127.0.0.3:40000",
       Status::warning, "Password mismatch", "Connection password mismatch", false,
       {"Connection 'Studio B' password proof failed \u2014 connection denied"}, std::nullopt, false},
      {"no proof", [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.password = ""; }); },
       "127.0.0.3:40000", Status::warning, "Password mismatch", "Connection password mismatch", false,
       {"Connection 'Studio B' password proof failed \u2014 connection denied"}, std::nullopt, false},
      {"encryption flag and key stripped",
       [](ControlHarness& h) {
         // Built with the right password and stripped afterwards, so the refusal comes from the
         // proof. It reads "Password mismatch" and not "Encryption mismatch", as the proof is
         // judged before the encryption setting.
         return PeerSide::received(stripped(wire::NativeControlMessage::make(h.peer.fields(h.wallMillis()))->encode()));
       },
       "127.0.0.3:40000", Status::warning, "Password mismatch", "Connection password mismatch", false,
       {"Connection 'Studio B' password proof failed \u2014 connection denied"}, std::nullopt, false},
      {"encryption off at the peer",
       [](ControlHarness& h) {
         return withFields(h, [](Fields& f) {
           // Switched off together with the key and before the message is built, so the proof
           // holds and the encryption gate gives the answer. The peer is real here, so its name is
           // published.
           f.encryptionEnabled = false;
           f.ephemeralPublicKey.reset();
         });
       },
       "127.0.0.3:40000", Status::warning, "Encryption mismatch", "Peer encryption setting differs", false,
       {"Encryption mismatch for 'Studio B': local encryption on, peer off \u2014 connection denied"}, std::nullopt, true},
      {"the peer's BYE", [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.isDisconnect = true; }); },
       "127.0.0.3:40000", Status::warning, "Peer disconnected", std::nullopt, false,
       {"Connection Studio B \u2014 peer signalled disconnect \u2192 peer gone"}, std::nullopt, true},
      // Judged once that port proved itself (PathValidation.cpp): until then
      // its messages change nothing.
      {"another source port",
       [](ControlHarness& h) {
         // The first message from port 40001 opens a challenge for that path, and the answered
         // probe is one part of its proof. The message returned below echoes the control timestamp
         // sent to that port, and with that it is judged and refused. The log list of this case
         // has a single line, so the first message must pass without a word.
         h.deliver(h.next(), "127.0.0.3:40001");
         h.state->handleProbeAnswered("127.0.0.3:40001");
         // Copied out as a number, because the delivery that follows may change the set of
         // challenges it is read from.
         const double sentThere =
             *h.state->runtimeTables().pathChallengesByConnectionID.at(h.id).at(0).controlTimestamps.begin();
         return withFields(h, [sentThere](Fields& f) { f.echoControlTimestamp = sentThere; });
       },
       "127.0.0.3:40001", Status::warning,
       "Endpoint mismatch", "Connection endpoint mismatch", false,
       {"Refused handshake from \"Studio B\" at 127.0.0.3:40001: expected port 40000, received 40001"}, std::nullopt, true},
      {"the peer expects another name",
       [](ControlHarness& h) { return withFields(h, [](Fields& f) { f.expectedPeerName = " Studio Z "; }); },
       "127.0.0.3:40000", Status::warning, "Peer Ardvex Name mismatch", "Peer expects Ardvex Name Studio Z", false,
       {"Refused handshake from \"Studio B\": peer expects local Ardvex Name \"Studio Z\", local name is \"Studio A\""}, std::nullopt, true},
      {"no source endpoint", [](ControlHarness& h) { return h.next(); }, std::nullopt, Status::validating,
       "Waiting for endpoint validation", "Waiting for endpoint validation", false,
       {"Refused handshake from \"Studio B\": missing received UDP endpoint"}, std::nullopt, true},
      // The wire form carries no encrypted message without a key; one whose
      // key went missing after decoding stands in for it.
      {"no ephemeral key",
       [](ControlHarness& h) {
         auto message = h.next();
         message.ephemeralPublicKey.reset();
         return message;
       },
       "127.0.0.3:40000", Status::warning, "Encryption handshake invalid", "Encryption handshake failed", false,
       {"Encryption handshake for 'Studio B' had invalid session material \u2014 connection denied"}, std::nullopt, true},
      {"all-zero ephemeral key",
       [](ControlHarness& h) {
         return withFields(h, [](Fields& f) { f.ephemeralPublicKey = std::vector<uint8_t>(32, 0); });
       },
       "127.0.0.3:40000", Status::warning, "Encryption handshake invalid", "Encryption handshake failed", false,
       {"Encryption handshake for 'Studio B' had invalid session material \u2014 connection denied"}, std::nullopt, true},
      // A validating row stays so until its two-way control is confirmed.
      {"accepted", [](ControlHarness& h) { return h.next(); }, "127.0.0.3:40000", Status::validating,
       "Waiting for handshake", std::nullopt, true, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that no refusal, session or replay entry of one case can
    // colour the next.
    ControlHarness h;
    // The engine has had this cycle's routes, as the audio start leaves it:
    // a refusal's route update then finds nothing new to apply.
    h.state->updateAudioRoutes();
    h.m.newLines("Bridge");
    // Kept for the cases without a status text of their own, where the text must not change at
    // all.
    const std::string statusBefore = h.state->statusText();
    // The message is built first, and building it may itself deliver something, as the source port
    // case does. The log was cleared before that, so those lines would count too.
    h.deliver(c.message(h), c.endpoint);
    EXPECT_EQ(h.row().status, c.status);
    EXPECT_EQ(h.row().statusReason, c.reason);
    EXPECT_EQ(h.state->statusText(), c.statusText.value_or(statusBefore));
    EXPECT_EQ(h.hasSession(), c.session);
    EXPECT_EQ(h.m.newLines("Bridge"), c.logLines);
    if (c.systemLine) {
      EXPECT_TRUE(h.systemLogged(*c.systemLine)) << *c.systemLine;
    }
    // The name is empty until a message passes the proof, so a refused name must leave it empty.
    EXPECT_EQ(h.state->peerName(), c.peerNamed ? "Studio B" : "");
    // Only an accepted message binds the peer's stream to the row.
    EXPECT_EQ(h.state->connectionIDForStreamID(h.peer.streamID).has_value(), c.session);
  }
}

// The same message delivered twice must work once: the copy neither renews the session nor draws
// an answer, and the row stays as the first one left it.
TEST(ControlGatesTest, ReplayedMessageIsDroppedAndTheFirstOnesEffectsStay) {
  ControlHarness h;
  const auto message = h.next();
  h.deliver(message);
  ASSERT_TRUE(h.hasSession());
  // The session's own ID, since a session made anew from the copy would look alike in every other
  // check here.
  const auto sessionID = h.state->runtimeTables().secureSessionByConnectionID.at(h.id).pair.receive().id();
  // Goes up with each control message sent to the row, so an unchanged value means that the copy
  // was not answered.
  const auto sent = h.state->runtimeTables().controlHandshakeSequenceByConnectionID.at(h.id);
  h.deliver(message);
  EXPECT_TRUE(h.systemLogged("handleControlMessage: dropped replayed control packet for Studio B"));
  EXPECT_EQ(h.state->runtimeTables().secureSessionByConnectionID.at(h.id).pair.receive().id(), sessionID);
  EXPECT_EQ(h.state->runtimeTables().controlHandshakeSequenceByConnectionID.at(h.id), sent) << "no second reply";
  EXPECT_EQ(h.row().status, Status::validating);
}

// Two-way control confirmed: the peer echoes one of this side's timestamps.
void confirm(ControlHarness& h) {
  // The first message has to be accepted before the second can confirm anything: it opens the
  // session that the echo then completes.
  h.deliver(h.next());
  // A reference to the live set. The timestamp is copied into the fields before the second
  // delivery, which may change the set.
  const auto& outstanding = h.state->runtimeTables().outstandingControlTimestampsByConnectionID.at(h.id);
  auto f = h.peer.fields(h.wallMillis());
  f.echoControlTimestamp = *outstanding.begin();
  h.deliver(PeerSide::received(f));
}

// Once connected, the row must survive whatever a sender without the password tries: its status,
// session, replay window and stream binding all stay, and the attempts leave nothing but log
// lines.
TEST(ControlGatesTest, EchoConfirmsTheRowAndForgedRefusalsLeaveItAlone) {
  ControlHarness h;
  confirm(h);
  EXPECT_EQ(h.row().status, Status::subscribed);
  EXPECT_EQ(h.row().statusReason, "Connected");
  // Checks the line of the promotion and clears it away, so that the list at the end holds just
  // what the forged messages caused.
  EXPECT_EQ(h.m.newLines("Bridge"),
            std::vector<std::string>{"Status \u2192 Connected (Studio B) \u2014 handshake passed every gate"});
  EXPECT_TRUE(h.systemLogged("status setter: handleControlMessage \u2192 Studio B.subscribed"));
  const auto& tables = h.state->runtimeTables();
  const auto sessionID = tables.secureSessionByConnectionID.at(h.id).pair.receive().id();
  // A copy, unlike the reference to the tables above it, so it still holds the old window when the
  // two are compared.
  const auto replay = tables.peerControlReplayByConnectionID.at(h.id);
  const std::string statusText = h.state->statusText();

  // Keeps the name of the row's peer but has a wrong password and a stream ID of its own, so its
  // messages are matched to the row by name and fail at the proof.
  PeerSide stranger;
  stranger.password = "guess";
  stranger.streamID = 0x55555555;
  auto forged = [&](const std::function<void(Fields&)>& change) {
    auto f = stranger.fields(h.wallMillis());
    change(f);
    return PeerSide::received(f);
  };
  h.deliver(forged([](Fields&) {}), "127.0.0.9:600");                           // gate 9, from anywhere
  h.deliver(forged([](Fields& f) { f.streamName = "Studio X"; }));              // gate 3, from the peer's endpoint
  h.deliver(forged([&](Fields& f) { f.handshakeIssuedAtMilliseconds = 1; }));  // gate 8
  h.deliver(forged([](Fields& f) { f.isDisconnect = true; }));                  // a forged BYE stops at gate 9
  // The stream ID is bound to the connected row, so this tries to reach it by stream under a name
  // that is not configured.
  h.deliver(forged([&](Fields& f) {                                             // the peer's stream ID, another name
    f.streamName = "Studio Y";
    f.streamID = h.peer.streamID;
  }));
  EXPECT_EQ(h.row().status, Status::subscribed);
  EXPECT_EQ(h.row().statusReason, "Connected");
  EXPECT_EQ(h.state->statusText(), statusText);
  EXPECT_EQ(tables.secureSessionByConnectionID.at(h.id).pair.receive().id(), sessionID);
  // A refused message must not move the window. If a forged one could push it forward, the real
  // peer's next messages would look old and be dropped as replays.
  EXPECT_EQ(tables.peerControlReplayByConnectionID.at(h.id).window.highest(), replay.window.highest());
  // Neither the stranger's stream nor the borrowed stream ID may change which row the peer's
  // stream belongs to.
  EXPECT_EQ(h.state->connectionIDForStreamID(h.peer.streamID), h.id);
  // The stranger's unknown name is reported once; what was tried against
  // the connected row is named with its source, once per source and reason.
  const std::string kept = "Connection Studio B stays connected: refused a control message from ";
  // Five messages, four lines: the last one adds none. The forged BYE is listed as a password
  // mismatch, because it stops at the proof and is not read as a disconnect.
  EXPECT_EQ(h.m.newLines("Bridge"),
            (std::vector<std::string>{kept + "127.0.0.9:600 \u2014 Password mismatch",
                                      "Refused handshake from \"Studio X\": no matching Ardvex identity configured",
                                      kept + "127.0.0.3:40000 \u2014 Stale handshake",
                                      kept + "127.0.0.3:40000 \u2014 Password mismatch"}));
}

// A peer refused again and again for one reason is one state: said once,
// however long it lasts; when the state changes (another reason, or the
// peer passes) its count is said, when there was more than the first.
TEST(ControlGatesTest, UnauthenticatedRefusalsAreLoggedOncePerRunWithTheirCount) {
  ControlHarness h;
  const std::string wrong = "Connection 'Studio B' password proof failed \u2014 connection denied";
  h.peer.password = "guess";
  // Each round sends a new message, so each is refused for its password and none is dropped as a
  // replay.
  for (int i = 0; i < 5; ++i) h.deliver(h.next());
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{wrong});
  // Time alone does not end a run: ten seconds later the sixth refusal is still silent.
  h.m.scheduler->advance(std::chrono::seconds(10));
  h.deliver(h.next());
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  // Reported, never purged: the row keeps what it learnt.
  EXPECT_EQ(h.row().status, Status::warning);
  EXPECT_EQ(h.row().statusReason, "Password mismatch");

  // The password is still wrong, yet the reason becomes the age, because the age is judged before
  // the proof. That is the change that ends the run.
  auto stale = h.peer.fields(h.wallMillis() - 300001);
  h.deliver(PeerSide::received(stale));
  // The count covers the whole run, the line already logged included: five in the loop and one
  // after the pause make 6.
  EXPECT_EQ(h.m.newLines("Bridge"),
            (std::vector<std::string>{wrong + ": 6 times in all, until now",
                                      "Connection 'Studio B' sent a stale handshake \u2014 connection denied"}));
  // The peer passes: a run of one ends without a word.
  h.peer.password = "pw";
  // The stale run had a single refusal, already logged in full, so its end brings no count.
  h.deliver(h.next());
  EXPECT_TRUE(h.hasSession());
  // Other lines may appear when the peer passes, so just the wording of a count is ruled out.
  for (const auto& line : h.m.newLines("Bridge")) EXPECT_EQ(line.find("times in all"), std::string::npos) << line;
}

TEST(ControlGatesTest, PeerNamesInLogsAreEscapedAndCut) {
  ControlHarness h;
  auto f = h.peer.fields(h.wallMillis());
  // A tab, a line end and a bell would break or disturb a log line, and 60000 characters would
  // flood it. "Evil", the tab, "name" and the line end make 11 characters, which leaves 117 of the
  // x within the 128 kept; the bell falls away with the cut.
  f.streamName = "Evil\tname\r\n" + std::string(60000, 'x') + "\x07";
  h.deliver(PeerSide::received(f), "127.0.0.9:5000");
  const auto lines = h.m.newLines("Bridge");
  // The line end inside the name must not split the entry in two.
  ASSERT_EQ(lines.size(), 1u);
  // One line still: the controls written out, 128 characters of the name.
  const std::string expected = "Refused handshake from \"Evil\\u0009name\\u000D\\u000A" + std::string(128 - 11, 'x') +
                               "\u2026\": no matching Ardvex identity configured";
  // The cut counts characters of the name itself, not of its escaped form: each control takes six
  // characters in the log but one of the 128.
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(h.state->peerName(), "") << "an unauthenticated name is never published";
}

// A recorded BYE must not disconnect the row again after a new connect cycle. That works because
// beginConnect resets the row's reason but keeps the peer's replay window.
TEST(ControlGatesTest, AByeAfterTheNextConnectCycleIsStillAReplay) {
  ControlHarness h;
  h.deliver(h.next());
  auto bye = h.peer.fields(h.wallMillis());
  bye.isDisconnect = true;
  // Built once and delivered twice, so the second delivery is the very same message and not a new
  // BYE.
  const auto recorded = PeerSide::received(bye);
  h.deliver(recorded);
  // Shows that the BYE was valid and took effect the first time; otherwise its later silence would
  // prove nothing.
  ASSERT_EQ(h.row().statusReason, "Peer disconnected");
  h.state->beginConnect(false);
  ASSERT_EQ(h.row().statusReason, "Waiting for handshake");
  // Clears the lines of the new cycle, so the empty list below speaks for the replay alone.
  h.m.newLines("Bridge");
  h.deliver(recorded);
  // With a forgotten window the old BYE would pass again and put "Peer disconnected" here.
  EXPECT_EQ(h.row().statusReason, "Waiting for handshake");
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  EXPECT_TRUE(h.systemLogged("handleControlMessage: dropped replayed control packet for Studio B"));
}

}  // namespace
}  // namespace ardvex::app::test
