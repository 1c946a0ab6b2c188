// ardvex-impairment-relay: the ImpairmentRelay as a program of its own, for
// tests that put it between two programs (in a network namespace between
// theirs) and stop it by its PID.
//
//   ardvex-impairment-relay --a-listen HOST:PORT --a-peer HOST:PORT
//                           --b-listen HOST:PORT --b-peer HOST:PORT
//                           [--delay MS] [--jitter MS] [--reorder FRACTION]
//                           [--reorder-delay MS] [--loss FRACTION]
//                           [--burst-loss FRACTION] [--burst-length DATAGRAMS]
//                           [--duplicate FRACTION] [--seed N] [--max-held N]
//                           [--no-realtime]
//
// Once both sockets are bound it prints "# ready a=PORT b=PORT realtime=0|1".
// SIGUSR1 prints "# counts " and the counts of both directions as one JSON
// object; SIGTERM or SIGINT prints them too and ends it with status 0. A
// bad option ends it with status 2 and says why on its standard error.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "testsupport/ImpairmentRelay.h"

namespace {

using ardvex::test::ImpairmentRelay;
using ardvex::test::ImpairmentRelayOptions;
using ardvex::test::RelayEndpoint;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "ardvex-impairment-relay: %s\n", why.c_str());
  std::exit(2);
}

double number(const std::string& option, const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) usage(option + " takes a number, not \"" + text + "\"");
  return value;
}

RelayEndpoint endpoint(const std::string& option, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) usage(option + " takes HOST:PORT, not \"" + text + "\"");
  const double port = number(option, text.substr(colon + 1));
  if (port < 0 || port > 65535 || port != double(int(port))) usage(option + ": no such port");
  return {text.substr(0, colon), uint16_t(port)};
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string_view kValued[] = {
      "--a-listen", "--a-peer", "--b-listen", "--b-peer", "--delay", "--jitter", "--reorder", "--reorder-delay",
      "--loss", "--burst-loss", "--burst-length", "--duplicate", "--seed", "--max-held"};
  std::map<std::string, std::string> values;
  ImpairmentRelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-realtime") {
      options.realtime = false;
      continue;
    }
    bool known = false;
    for (const auto name : kValued) known = known || option == name;
    if (!known) usage("unknown option " + option);
    if (i + 1 >= argc) usage(option + " needs a value");
    values[option] = argv[++i];
  }
  for (const char* required : {"--a-listen", "--a-peer", "--b-listen", "--b-peer"}) {
    if (!values.contains(required)) usage(std::string(required) + " is required");
  }
  options.aListen = endpoint("--a-listen", values["--a-listen"]);
  options.aPeer = endpoint("--a-peer", values["--a-peer"]);
  options.bListen = endpoint("--b-listen", values["--b-listen"]);
  options.bPeer = endpoint("--b-peer", values["--b-peer"]);
  const auto optional = [&](const char* option, double fallback) {
    return values.contains(option) ? number(option, values[option]) : fallback;
  };
  auto& impairment = options.impairment;
  impairment.delayMs = optional("--delay", 0);
  impairment.jitterMs = optional("--jitter", 0);
  impairment.reorderFraction = optional("--reorder", 0);
  impairment.reorderDelayMs = optional("--reorder-delay", 0);
  impairment.lossFraction = optional("--loss", 0);
  impairment.burstLossFraction = optional("--burst-loss", 0);
  impairment.burstLength = optional("--burst-length", 1);
  impairment.duplicateFraction = optional("--duplicate", 0);
  const double seed = optional("--seed", 1);
  if (seed < 0 || seed > 9007199254740992.0 || seed != double(uint64_t(seed))) usage("--seed takes a whole number");
  options.seed = uint64_t(seed);
  const double maxHeld = optional("--max-held", double(options.maxHeld));
  if (maxHeld < 1 || maxHeld > 1e6 || maxHeld != double(size_t(maxHeld))) usage("--max-held must be 1 to 1000000");
  options.maxHeld = size_t(maxHeld);

  // The signals wait for this thread alone: blocked before the relay's
  // thread starts, so it inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto relay = ImpairmentRelay::start(options, &error);
  if (!relay) usage(error);
  std::printf("# ready a=%u b=%u realtime=%d\n", unsigned(relay->aPort()), unsigned(relay->bPort()),
              relay->realtime() ? 1 : 0);
  std::fflush(stdout);
  while (true) {
    const int signal = sigwaitinfo(&signals, nullptr);
    if (signal < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::printf("# counts %s\n", relay->countsJSON().c_str());
    std::fflush(stdout);
    if (signal != SIGUSR1) break;
  }
  relay.reset();
  return 0;
}
