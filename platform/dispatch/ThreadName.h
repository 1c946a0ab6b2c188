#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ardvex::platform {

// Linux keeps at most 15 bytes of a thread name (16 with the terminator), and
// pthread_setname_np refuses anything longer. Our labels are longer
// ("Ardvex.NativeDirectTransport.Recv.RT"), so every thread keeps its full
// label on its owning object and hands the kernel this short form, which
// `top -H`, `ps -L` and gdb show.
inline constexpr std::size_t kMaxKernelThreadNameBytes = 15;

// The deterministic short form of `label`, at most 15 bytes, first rule that
// fits wins:
//   1. the label unchanged;
//   2. without a leading "Ardvex." (every thread of the process is ours);
//   3. dot-separated components abbreviated from the left, all but the last,
//      one at a time, to their capital letters and digits (the first
//      character when there are none): "NativeDirectTransport.Recv.RT"
//      becomes "NDT.Recv.RT";
//   4. cut to 15 bytes, never inside a UTF-8 sequence.
// Rejected: a hash suffix, which is unique but unreadable in a process list.
std::string kernelThreadName(std::string_view label);

// Names the calling thread with kernelThreadName(label). Failures are
// ignored: a thread name is a diagnostic aid only.
void setCurrentThreadName(std::string_view label);

}  // namespace ardvex::platform
