#pragma once

#include <cstdint>

namespace ardvex::platform {

// Whether this processor has AES instructions (with carry-less multiply for
// GHASH on x86-64). Sealing is refused without them, so an interface lets
// tests take both branches.
class AesHardwareProbe {
 public:
  virtual ~AesHardwareProbe() = default;
  virtual bool hasAesHardware() const = 0;
};

// The real processor: CPUID on x86-64, the auxiliary vector on AArch64;
// false on any other architecture. Asks the processor on every call; callers
// cache the answer.
class CpuAesHardwareProbe final : public AesHardwareProbe {
 public:
  bool hasAesHardware() const override;
};

// The decoding rules, apart from reading the registers.
// x86-64: CPUID leaf 1, ECX bit 25 (AES-NI) and bit 1 (PCLMULQDQ), both set.
bool x86HasAesHardware(uint32_t cpuidLeaf1Ecx);
// AArch64: AT_HWCAP bit 3 (HWCAP_AES), and bit 4 (HWCAP_PMULL) for GHASH.
bool armHasAesHardware(unsigned long hwcap);

}  // namespace ardvex::platform
