#include "ArdvexCore/devices/ArdvexDriverTransport.h"

namespace ardvex::devices {

ArdvexDriverTransport& ArdvexDriverTransport::shared() {
  // Never destroyed: a pump or the engine may still stop it while the
  // process exits, after static destructors have begun.
  static ArdvexDriverTransport* instance = new ArdvexDriverTransport();
  return *instance;
}

bool ArdvexDriverTransport::start() {
  std::lock_guard lock(mutex_);
  if (users_ == 0 && client_.start() != 0) return false;
  ++users_;
  return true;
}

void ArdvexDriverTransport::stop() {
  std::lock_guard lock(mutex_);
  if (users_ == 0) return;
  if (--users_ == 0) client_.stop();
}

int ArdvexDriverTransport::users() const {
  std::lock_guard lock(mutex_);
  return users_;
}

}  // namespace ardvex::devices
