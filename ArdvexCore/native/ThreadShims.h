#pragma once

#include <pthread.h>

#include <cstdint>

// Thin C-interface helpers for the threads the native layer creates itself
// (rather than through std::thread), so that their handles are plain
// pthread_t values that a realtime loop can join without the C++ runtime.
namespace ardvex::native {

extern "C" {

// Creates a joinable thread with default attributes (stack size included)
// and stores its handle in *handle. Returns -1 when `handle` or `start` is
// missing, the error of pthread_attr_init when that fails, else the result of
// pthread_create (0 on success).
int32_t createJoinableThread(pthread_t* handle, void* (*start)(void*), void* argument);

// Names the calling thread with the kernel's 15-byte short form of `name`
// (platform/dispatch/ThreadName.h). Does nothing when `name` is null.
void setCurrentThreadName(const char* name);

}  // extern "C"

}  // namespace ardvex::native
