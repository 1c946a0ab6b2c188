/*
 * Wraps POSIX thread creation and naming behind C functions that check for null arguments first.
 */
#include "ArdvexCore/native/ThreadShims.h"

#include "platform/dispatch/ThreadName.h"

namespace ardvex::native {

extern "C" int32_t createJoinableThread(pthread_t* handle, void* (*start)(void*), void* argument) {
  // The pthread errors are positive, so -1 stays distinct from them.
  if (handle == nullptr || start == nullptr) return -1;
  pthread_attr_t attributes;
  const int initResult = pthread_attr_init(&attributes);
  if (initResult != 0) return initResult;
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  // The attributes matter only during this call, so success and failure both go on to destroy
  // them.
  const int createResult = pthread_create(handle, &attributes, start, argument);
  (void)pthread_attr_destroy(&attributes);
  return createResult;
}

extern "C" void setCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  platform::setCurrentThreadName(name);
}

}  // namespace ardvex::native
