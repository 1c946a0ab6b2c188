#include "ArdvexCore/native/RealtimeMutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ardvex::native {
namespace {

// A failing lock or unlock means a caller broke the rules (unlocking a
// mutex it does not hold, destroying a held one): carrying on would corrupt
// the state the mutex guards.
void check(int result, const char* call) {
  if (result == 0) return;
  std::fprintf(stderr, "RealtimeMutex: %s failed: %s\n", call, strerrordesc_np(result));
  std::abort();
}

}  // namespace

RealtimeMutex::RealtimeMutex() {
  pthread_mutexattr_t attributes;
  check(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
  // Systems without priority-inheriting futexes refuse the protocol; a plain
  // mutex still excludes correctly, only without the priority boost.
  inheritsPriority_ = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0;
  check(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attributes);
}

RealtimeMutex::~RealtimeMutex() { pthread_mutex_destroy(&mutex_); }

void RealtimeMutex::lock() { check(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

bool RealtimeMutex::tryLock() {
  const int result = pthread_mutex_trylock(&mutex_);
  if (result == EBUSY) return false;
  check(result, "pthread_mutex_trylock");
  return true;
}

void RealtimeMutex::unlock() { check(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }

}  // namespace ardvex::native
