#pragma once

// What ThreadSanitizer is told about PipeWire, for every program that runs
// PipeWire clients under it (the test programs, and ardvex-vdriver, which
// the tests start). PipeWire hands memory from its loop thread to its data
// thread inside the uninstrumented library, where the sanitizer sees no
// synchronisation:
// - a port buffer is mapped on the loop thread, so the first write of a
//   process callback into a fresh one reads as a race with that mmap;
// - a port mixer's buffers are allocated on the loop thread and cleared by
//   the mixer on the data thread.
// Only those two are silenced: a race through the memory mapper's frame, or
// one with a frame inside the mixer module. The longest history keeps the
// mapping's stack, without which the first rule cannot match.
namespace ardvex::audio {

inline constexpr const char* kPipeWireThreadSanitizerSuppressions =
    "race:pw_memblock_map\n"
    "race:libspa-audiomixer.so\n";
inline constexpr const char* kPipeWireThreadSanitizerOptions = "history_size=7";

}  // namespace ardvex::audio
