/*
 * Reads the processor's feature bits in the way its architecture offers and passes them to a plain
 * decoding function. The decoders are compiled on every architecture, so their bit rules can be
 * checked with made-up values on any machine.
 */
#include "platform/host/AesHardwareProbe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace ardvex::platform {
namespace {

// Bit positions from the Intel SDM (CPUID.01H:ECX) and the Linux arm64
// hwcap ABI (arch/arm64/include/uapi/asm/hwcap.h).
constexpr uint32_t kX86Pclmulqdq = 1u << 1;
constexpr uint32_t kX86Aes = 1u << 25;
constexpr unsigned long kArmAes = 1ul << 3;
constexpr unsigned long kArmPmull = 1ul << 4;

}  // namespace

// Both bits are required: 0x02000002 passes, while 0x02000000, AES without carry-less multiply,
// does not.
bool x86HasAesHardware(uint32_t cpuidLeaf1Ecx) {
  return (cpuidLeaf1Ecx & kX86Aes) != 0 && (cpuidLeaf1Ecx & kX86Pclmulqdq) != 0;
}

bool armHasAesHardware(unsigned long hwcap) { return (hwcap & kArmAes) != 0 && (hwcap & kArmPmull) != 0; }

bool CpuAesHardwareProbe::hasAesHardware() const {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A zero return means the processor does not offer leaf 1, so ecx holds no feature bits to
  // decode.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return x86HasAesHardware(ecx);
#elif defined(__aarch64__)
  return armHasAesHardware(getauxval(AT_HWCAP));
#else
  return false;
#endif
}

}  // namespace ardvex::platform
