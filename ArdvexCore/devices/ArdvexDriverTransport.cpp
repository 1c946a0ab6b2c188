#include "ArdvexCore/devices/ArdvexDriverTransport.h"

namespace ardvex::devices {

ArdvexDriverTransport& ArdvexDriverTransport::shared() {
  // Never destroyed: a pump or the engine may still stop it while the
  // process exits, after static destructors have begun.
  static ArdvexDriverTransport* instance = new ArdvexDriverTransport();
  return *instance;
}

}  // namespace ardvex::devices
