// ardvex-broker: hands the application's shared audio ring to the virtual
// device. Started on demand by the user's service manager (socket
// activation), or by hand, when it binds its socket itself. No arguments.

#include <csignal>
#include <cstdlib>

#include "ArdvexCore/native/SharedAudioRing.h"
#include "broker/Broker.h"
#include "broker/BrokerListener.h"
#include "platform/ipc/EventLoop.h"
#include "platform/ipc/RuntimeDirectory.h"
#include "platform/systemlog/SystemLog.h"

int main() {
  using ardvex::platform::SystemLog;
  namespace RuntimeDirectory = ardvex::platform::RuntimeDirectory;
  namespace BrokerListener = ardvex::broker::BrokerListener;

  SystemLog::open("ardvex-broker");
  SystemLog::write(SystemLog::Level::debug, "ARDVEX_BROKER: starting");
  // Sends never raise SIGPIPE (MSG_NOSIGNAL); this covers anything else.
  std::signal(SIGPIPE, SIG_IGN);

  BrokerListener::Result listener = BrokerListener::fromSocketActivation();
  if (!listener.fd && listener.error.empty()) {
    listener = BrokerListener::bindInDirectory(RuntimeDirectory::directoryFor(RuntimeDirectory::current()));
  }
  if (!listener.fd) {
    SystemLog::write(SystemLog::Level::error, "ARDVEX_BROKER: listener NULL (" + listener.error + ")");
    return EXIT_FAILURE;
  }

  ardvex::platform::EventLoop loop;
  ardvex::broker::Broker::Options options;
  options.uid = ::getuid();
  options.log = SystemLog::sink();
  options.minRingBytes = ardvex::native::SharedAudioRingLayout::kBytes;
  ardvex::broker::Broker broker(loop, std::move(listener.fd), options);
  SystemLog::write(SystemLog::Level::debug, "ARDVEX_BROKER: listening on " + listener.path);
  loop.run();
  return EXIT_SUCCESS;
}
