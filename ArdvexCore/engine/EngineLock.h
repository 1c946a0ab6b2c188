#pragma once

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex::engine {

// The engine's short locks (the bridge lock, the decode lock, the send-buffer
// pool): priority-inheriting, so that a control thread holding one cannot be
// starved by mid-priority work while a realtime thread waits for it.
using EngineMutex = native::RealtimeMutex;

}  // namespace ardvex::engine
