/*
 * Wraps an optional shared buffer as a packet's samples, filling it from a pool or copying it out
 * to a vector, with empty input represented by no storage at all.
 */
#include "ArdvexCore/wire/NativeAudioSamples.h"

#include <algorithm>

namespace ardvex::wire {

NativeAudioSamples::NativeAudioSamples(NativeAudioSampleBufferRef buffer) {
  if (buffer && buffer->count() >= 1) storage_ = std::move(buffer);
}

NativeAudioSamples NativeAudioSamples::initCopying(std::span<const float> values, int64_t count,
                                                   NativeAudioSampleBufferPool& pool) {
  if (count < 1) return {};
  NativeAudioSampleBufferRef buffer = pool.acquire(count, count);
  // acquire has already zeroed all count slots, so 3 values with count 5 give those 3 followed by
  // two zeros.
  const size_t copied = std::min(values.size(), static_cast<size_t>(count));
  std::copy_n(values.begin(), copied, buffer->writableSamples().begin());
  return NativeAudioSamples(std::move(buffer));
}

std::vector<float> NativeAudioSamples::toVector() const {
  const auto s = samples();
  return std::vector<float>(s.begin(), s.end());
}

bool NativeAudioSamples::operator==(const NativeAudioSamples& other) const {
  // Settles the cases where dereferencing would hit a null reference.
  if (!storage_ || !other.storage_) return !storage_ && !other.storage_;
  return *storage_ == *other.storage_;
}

}  // namespace ardvex::wire
