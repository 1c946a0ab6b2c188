/*
 * Follows the start of the connections through a countdown, its cancelling, a port text that is no
 * port, port edits while idle, running or failed, and the texts shown for failures. The scheduler
 * is advanced by hand, so the seconds of a countdown pass without waiting. Settings go in before
 * startConnection, and a typed port takes effect when applyUDPListenPortChange commits it.
 * newLines gives what was logged since it was last called, so a call whose result is dropped
 * clears the log for the next check.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

// Counts over the whole audit log, not just its new lines, so it can be asked again later: 0 after
// the skipped restart, 1 after the real one. The blank at the end of the prefix keeps out longer
// event names that begin alike.
size_t disconnects(IdleHarness& h) {
  const auto audit = h.m.lines("RuntimeAudit");
  return size_t(std::count_if(audit.begin(), audit.end(),
                              [](const std::string& line) { return line.starts_with("event=engine-disconnect "); }));
}

// In these cases the countdown shown is the multiple of five nearest to the stored delay: 3 and 7
// give 5, 8 gives 10, 61 gives 60. A stored 0 connects at once.
TEST(ConnectionStartTest, StartupDelayCountsDownThenConnects) {
  struct Case {
    int64_t stored;
    int64_t shown;  // 0: no countdown
  } cases[] = {{3, 5}, {7, 5}, {8, 10}, {61, 60}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    IdleHarness h;
    h.state->setUdpListenPort(std::to_string(freeUDPPort()));
    h.state->setStartupDelaySeconds(c.stored);
    h.state->startConnection(true, false);
    // With no delay the engine has already started when startConnection returns, so there is no
    // countdown to follow.
    if (c.shown == 0) {
      EXPECT_FALSE(h.state->startupDelayActive());
      EXPECT_EQ(h.state->halStatusText(), "Started");
      continue;
    }
    EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
    EXPECT_EQ(h.state->route(), BridgeRoute::checking);
    EXPECT_EQ(h.state->halStatusText(), "Waiting");
    EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Delaying Connect Startup... " + std::to_string(c.shown) + " s"});
    std::vector<int64_t> remaining;
    // Each round looks first and advances afterwards. For 5 shown seconds the rounds see 5, 4, 3,
    // 2 and 1, and the fifth advance ends the countdown and starts the engine, so 0 is not seen
    // inside the loop.
    for (int64_t second = 0; second < c.shown; ++second) {
      remaining.push_back(h.state->startupDelayRemainingSeconds());
      EXPECT_EQ(h.state->statusText(), "Delaying Connect Startup... " + std::to_string(remaining.back()) + " s remaining");
      // The port stays unbound for as long as the countdown runs.
      EXPECT_FALSE(h.state->transport().isSocketOpen());
      h.m.scheduler->advance(1000ms);
    }
    ASSERT_EQ(remaining.size(), size_t(c.shown));
    EXPECT_EQ(remaining.front(), c.shown);
    EXPECT_EQ(remaining.back(), 1);
    EXPECT_FALSE(h.state->startupDelayActive());
    EXPECT_EQ(h.state->startupDelayRemainingSeconds(), 0);
    EXPECT_TRUE(h.m.logged("Bridge", "Startup delay complete"));
    EXPECT_EQ(h.state->halStatusText(), "Started");
    EXPECT_TRUE(h.state->transport().isSocketOpen());
  }
}

// With reset the state goes back to idle and the cancelling is logged. Without it the countdown
// stops silently and the connecting state and the "Waiting" text stay as they were.
TEST(ConnectionStartTest, CancellingTheCountdown) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    IdleHarness h;
    h.state->setStartupDelaySeconds(5);
    h.state->startConnection(true, false);
    // Two of five seconds pass, so the cancelling hits a countdown that is under way with 3 s
    // left.
    h.m.scheduler->advance(2000ms);
    h.m.newLines("Bridge");
    h.state->cancelStartupDelay(reset);
    EXPECT_FALSE(h.state->startupDelayActive());
    EXPECT_FALSE(h.state->startupDelayTaskRunning());
    EXPECT_EQ(h.state->connectionState(), reset ? ConnectionState::idle : ConnectionState::connecting);
    EXPECT_EQ(h.state->halStatusText(), reset ? "Idle" : "Waiting");
    EXPECT_EQ(h.m.newLines("Bridge"),
              reset ? std::vector<std::string>{"Startup delay cancelled"} : std::vector<std::string>{});
    // Far beyond the 3 s that were left, so a task that survived the cancelling would have fired
    // by now.
    h.m.scheduler->advance(10000ms);
    EXPECT_FALSE(h.state->transport().isSocketOpen()) << "a cancelled countdown never connects";
  }
}

TEST(ConnectionStartTest, AnInvalidPortBlocksTheStart) {
  IdleHarness h;
  h.state->setUdpListenPort(" 12a ");
  h.state->startConnection(true, false);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::error);
  EXPECT_EQ(h.state->route(), BridgeRoute::disconnected);
  EXPECT_EQ(h.state->statusText(), "Invalid UDP Port.");
  // The whole list is compared: the typed text is logged without its blanks, then the block is
  // logged, and nothing else may appear.
  EXPECT_EQ(h.m.newLines("Bridge"), (std::vector<std::string>{"UDP listen port invalid: 12a",
                                                               "Connection start blocked: Invalid UDP Port."}));
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].title, "UDP Port");
  EXPECT_EQ(h.m.ui->alerts[0].message, "Invalid UDP Port.");
}

TEST(ConnectionStartTest, ListenPortEdits) {
  IdleHarness h;
  const uint16_t first = freeUDPPort();
  h.state->setUdpListenPort(std::to_string(first));
  // Idle: saved, nothing started.
  const int writes = fakeSettings(h.m).writeCount(kConfigurationSettingsKey);
  // Setting the text does not act by itself; this call commits it. The write count was taken just
  // before, so exactly one write belongs to the commit.
  h.state->applyUDPListenPortChange();
  EXPECT_FALSE(h.state->transport().isSocketOpen());
  EXPECT_EQ(fakeSettings(h.m).writeCount(kConfigurationSettingsKey), writes + 1);

  h.state->startConnection(false, false);
  ASSERT_EQ(h.state->activeMediaListenPort(), first);
  h.m.newLines("Bridge");
  // The committed port equals the one the engine runs on, so a restart would drop the connections
  // for nothing; the missing disconnect record shows that none took place.
  h.state->applyUDPListenPortChange();
  EXPECT_EQ(h.m.newLines("Bridge"),
            std::vector<std::string>{"UDP listen port unchanged at " + std::to_string(first) + "; engine restart skipped"});
  EXPECT_EQ(disconnects(h), 0u);

  const uint16_t second = freeUDPPort();
  h.state->setUdpListenPort(std::to_string(second));
  h.state->applyUDPListenPortChange();
  EXPECT_TRUE(h.m.logged("Bridge", "UDP listen port changed to " + std::to_string(second) + "; restarting engine"));
  // A real change is one disconnect followed by a new start, and the engine stays enabled across
  // it.
  EXPECT_EQ(disconnects(h), 1u);
  EXPECT_TRUE(h.state->engineEnabled());
  EXPECT_EQ(h.state->activeMediaListenPort(), second);
  // Compared as well as the recorded port, since the record alone would not show that the socket
  // moved.
  EXPECT_EQ(h.state->transport().boundPort(), second);

  // An invalid text leaves the running engine alone.
  h.state->setUdpListenPort("70000");
  // 70000 lies above 65535, the highest UDP port. Earlier calls are cleared away so that the empty
  // list speaks for this commit alone.
  h.calls.clear();
  h.state->applyUDPListenPortChange();
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(h.state->transport().boundPort(), second);
}

// The failed start's alert says to choose another port: the port typed
// then starts the connections, without a relaunch. The port that failed,
// committed again, does not try again.
TEST(ConnectionStartTest, APortTypedAfterAFailedStartStartsTheConnections) {
  struct Case {
    const char* name;
    bool portTaken;  // else the text was no port
  } cases[] = {{"port in use", true}, {"no port", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleHarness h;
    // Keeps its port taken for the whole case, through the failed start and the second commit of
    // the same port. The case without a port does not use it.
    UdpTestSocket holder("::");
    h.state->setUdpListenPort(c.portTaken ? std::to_string(holder.port()) : std::string("12a"));
    // As the shell starts the connections at launch.
    h.state->setEngineEnabled(true);
    h.state->startConnection(false, false);
    // Both causes must end in the same place, an error with no socket open, as the later commit
    // starts from there.
    ASSERT_EQ(h.state->connectionState(), ConnectionState::error);
    ASSERT_FALSE(h.state->transport().isSocketOpen());

    // A text that is no port cannot be committed again as the same port, so this part is for the
    // taken one.
    if (c.portTaken) {
      h.state->applyUDPListenPortChange();
      EXPECT_EQ(h.state->connectionState(), ConnectionState::error) << "the port that failed is not tried again";
      EXPECT_FALSE(h.state->transport().isSocketOpen());
    }

    const uint16_t chosen = freeUDPPort();
    h.state->setUdpListenPort(std::to_string(chosen));
    h.m.newLines("Bridge");
    // Takes the restart path although no socket is open: the failed start left the engine enabled,
    // and a port other than the failed one is enough to try again.
    h.state->applyUDPListenPortChange();
    EXPECT_TRUE(h.m.logged("Bridge", "UDP listen port changed to " + std::to_string(chosen) + "; restarting engine"));
    EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
    EXPECT_TRUE(h.state->engineEnabled());
    EXPECT_EQ(h.state->transport().boundPort(), chosen);
    EXPECT_EQ(h.state->activeMediaListenPort(), chosen);
  }
}

TEST(ConnectionStartTest, FailureTexts) {
  IdleHarness h;
  // The port in use is named in the text, so it has to be set before the texts are asked for.
  h.state->setUdpListenPort("4000");
  const std::pair<transport::NativeTransportSocketError, const char*> socketCases[] = {
      {{EADDRINUSE, "Socket cannot bind"},
       "UDP port 4000 is already in use. Close the other app using it, or choose another port on both computers."},
      {{0, "bind: Address already in use"},
       "UDP port 4000 is already in use. Close the other app using it, or choose another port on both computers."},
      {{EINVAL, "Socket cannot bind"},
       "UDP socket could not start with the selected network settings. Choose Any interface, or refresh/select "
       "another active IPv4 interface."},
      {{0, "POSIX error 22"},
       "UDP socket could not start with the selected network settings. Choose Any interface, or refresh/select "
       "another active IPv4 interface."},
      {{EACCES, "Socket failed: errno 13"}, "Socket failed: errno 13"},
  };
  // Either the error code or the wording decides: EADDRINUSE with a neutral text and code 0 with
  // "Address already in use" give the same advice, and so do EINVAL and "POSIX error 22". Another
  // error, such as EACCES, keeps its own text.
  for (const auto& [error, text] : socketCases) {
    SCOPED_TRACE(error.what());
    EXPECT_EQ(h.state->socketStartFailureText(error), text);
  }
  const std::pair<const char*, const char*> titleCases[] = {
      {"Playback Device does not support sample rate 96000", "Playback Sample Rate Not Supported"},
      {"capture device DOES NOT SUPPORT Sample rate", "Capture Sample Rate Not Supported"},
      {"Device does not support sample rate", "Sample Rate Not Supported"},
      {"Playback Device could not switch to Sample Rate 48000", "Playback Sample Rate Failed"},
      {"Capture Device could not switch sample rate", "Capture Sample Rate Failed"},
      {"could not switch Sample Rate", "Sample Rate Failed"},
      {"Use the same audio device at the same Sample Rate", "Sample Rates Must Match"},
      {"Device does not support exclusive mode", "Ardvex Connection Error"},
      {"UDP port 4000 is already in use.", "Ardvex Connection Error"},
  };
  // Letter case does not matter, and the word Playback or Capture picks the side, with a title
  // without a side when neither is there. "does not support" alone is not enough: the exclusive
  // mode text falls back to the general title.
  for (const auto& [text, title] : titleCases) {
    SCOPED_TRACE(text);
    // Called on the class without a state, as the title follows from the text alone.
    EXPECT_EQ(BridgeAppState::audioStartFailureTitle(text), title);
  }
}

}  // namespace
}  // namespace ardvex::app::test
