// The transport's per-endpoint sessions brought back in line with the rows,
// read back from the transport after its queue ran.

#include <gtest/gtest.h>

#include <functional>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

// Each key is one byte repeated, the low byte of its id: pairWithIDs(10, 11) fills the send key
// with 0x0a and the receive key with 0x0b. Ids that differ in that byte give different keys, so a
// test can follow a pair by its ids alone.
wire::NativeSecureSessionPair pairWithIDs(uint64_t send, uint64_t receive) {
  std::array<uint8_t, platform::kSymmetricKeyBytes> bytes{};
  bytes.fill(uint8_t(send));
  platform::SymmetricKey sendKey{std::span<const uint8_t, platform::kSymmetricKeyBytes>(bytes)};
  bytes.fill(uint8_t(receive));
  platform::SymmetricKey receiveKey{std::span<const uint8_t, platform::kSymmetricKeyBytes>(bytes)};
  return {wire::NativeSecureSession(sendKey, send), wire::NativeSecureSession(receiveKey, receive)};
}

// What the transport holds for an endpoint; `required`: it takes and
// sends nothing in the clear.
struct Installed {
  std::optional<uint64_t> send;
  std::vector<uint64_t> accept;
  // True by default, so an expectation that names only the ids also demands encryption; the cases
  // with encryption off spell out false.
  bool required = true;
  bool operator==(const Installed&) const = default;
};

TEST(TransportEncryptionKeysTest, SessionsFollowTheRows) {
  const std::string a = "127.0.0.3:40000";
  const std::string b = "127.0.0.9:41000";
  struct Fixture {
    IdleHarness& h;
    ConnectionList rows;
    // A row with the session (send id, receive id) accepted under `password`.
    void row(bool encryption, const std::string& password, std::optional<std::string> sessionPassword,
             uint64_t sessionID = 0) {
      // Rows share this host and port, so two rows without a learned endpoint meet behind the one
      // key `a`.
      auto r = h.direct("Row " + std::to_string(rows.size()), "127.0.0.3", "40000");
      r.encryption = encryption;
      r.password = password;
      if (sessionPassword) {
        // The credential comes from the password of the handshake, not from the row's own, so a
        // case can let the two drift apart ("new" against "old").
        const auto tag = wire::NativeHandshakeV2::credential(*sessionPassword, true);
        h.state->runtimeTables().secureSessionByConnectionID.insert_or_assign(
            r.id, AuthenticatedSecureSession{std::vector<uint8_t>(tag.begin(), tag.end()),
                                             pairWithIDs(sessionID, sessionID + 1), {}});
      }
      rows.push_back(r);
    }
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::map<std::string, Installed> endpoints;
    // Whether the row still has its entry in the session table afterwards. It can outlive its use:
    // after a password edit the entry stays although the transport is not given its pair.
    std::vector<bool> entryKept;  // per row
  };
  // Each case starts with the pair 20/21 at `a`. An expected 20 therefore means the sync left the
  // endpoint alone, 10 or 30 that it installed the row's own pair, and nullopt that it cleared the
  // endpoint. " PW " against "pw" expects the match to ignore case and outer spaces.
  const Case cases[] = {
      {"encryption off with a stale session", [](Fixture& f) { f.row(false, "pw", "pw", 10); },
       {{a, {std::nullopt, {}, false}}}, {false}},
      {"an accepted session is installed again", [](Fixture& f) { f.row(true, " PW ", "pw", 10); },
       {{a, {10, {11}}}}, {true}},
      {"an endpoint moved: the same pair at the new one, the old one left",
       [&](Fixture& f) {
         f.row(true, "pw", "pw", 10);
         f.h.state->runtimeTables().dynamicConnectionEndpointKeys[f.rows[0].id] = b;
       },
       {{a, {20, {21}}}, {b, {10, {11}}}}, {true}},
      {"a password edited since the handshake", [](Fixture& f) { f.row(true, "new", "old", 10); },
       {{a, {20, {21}}}}, {true}},
      {"encrypted without a session: left to the handshake", [](Fixture& f) { f.row(true, "pw", std::nullopt); },
       {{a, {20, {21}}}}, {false}},
      {"a name-matching row without an endpoint",
       [](Fixture& f) {
         f.row(true, "pw", "pw", 10);
         f.rows[0].udpMatchEnabled = true;
       },
       {{a, {20, {21}}}}, {true}},
      {"two rows behind one key: the later one's off wins",
       [](Fixture& f) {
         // Order matters: the second row turns the shared endpoint off, yet the first row keeps
         // its table entry.
         f.row(true, "pw", "pw", 10);
         f.row(false, "pw", std::nullopt);
       },
       {{a, {std::nullopt, {}, false}}}, {true, false}},
      {"two rows behind one key: the later one's session wins",
       [](Fixture& f) {
         f.row(false, "pw", std::nullopt);
         f.row(true, "pw", "pw", 30);
       },
       {{a, {30, {31}}}}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleHarness h;
    // What an earlier handshake left at the configured endpoint.
    h.state->transport().setEndpointSessions("127.0.0.3", 40000, pairWithIDs(20, 21).send(),
                                             {pairWithIDs(20, 21).receive()});
    Fixture f{h, {}};
    c.arrange(f);
    // Handed over only after arranging, since the cases edit the fixture's own rows.
    h.state->setConnections(f.rows);
    h.state->syncTransportEncryptionKeys();
    // Without this the reads below could still see the pair from before the sync.
    h.state->transport().drainQueue();
    for (const auto& [key, expected] : c.endpoints) {
      SCOPED_TRACE(key);
      const auto security = h.state->transport().endpointSecurity(key);
      EXPECT_EQ((Installed{security.sendSessionID, security.acceptSessionIDs, h.state->transport().requiresEncryption(key)}),
                expected);
    }
    for (size_t i = 0; i < f.rows.size(); ++i) {
      EXPECT_EQ(h.state->runtimeTables().secureSessionByConnectionID.contains(f.rows[i].id), c.entryKept[i]) << i;
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test
