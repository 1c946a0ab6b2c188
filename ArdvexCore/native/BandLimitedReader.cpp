#include "ArdvexCore/native/BandLimitedReader.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cassert>

namespace ardvex::native {

struct BandLimitedReader::Group {
  ::VResampler converter;
};

BandLimitedReader::BandLimitedReader(int64_t channelCount, double nominalStep)
    : channelCount_(std::max<int64_t>(channelCount, 1)),
      groupChannels_(std::min(channelCount_, kMaxGroupChannels)),
      groupCount_((channelCount_ + groupChannels_ - 1) / groupChannels_),
      nominalStep_(std::clamp(nominalStep, kMinNominalStep, kMaxNominalStep)),
      groups_(std::make_unique<Group[]>(static_cast<size_t>(groupCount_))) {
  for (int64_t g = 0; g < groupCount_; ++g) {
    ::VResampler& converter = groups_[static_cast<size_t>(g)].converter;
    // The library's ratio is output frames per input frame.
    [[maybe_unused]] const int failed =
        converter.setup(1.0 / nominalStep_, static_cast<unsigned int>(groupChannels_),
                        static_cast<unsigned int>(kHalfLength), kRelativeCutoff);
    assert(failed == 0);
    halfLength_ = converter.inpsize() / 2;
    assert(halfLength_ <= kMaxHalfLength);
    // Each call's step applies at once: the caller smooths its ratio, and a
    // filter of the library's own would leave each group's phase depending
    // on when it was last restarted.
    converter.set_rrfilt(0);
  }
}

BandLimitedReader::~BandLimitedReader() = default;

void BandLimitedReader::restart(int64_t group, double fraction) noexcept {
  ::VResampler& converter = groups_[static_cast<size_t>(group)].converter;
  converter.reset();
  converter.set_phase(std::clamp(fraction, 0.0, 1.0));
}

BandLimitedReader::Result BandLimitedReader::process(int64_t group, const float* input, int64_t inputFrames,
                                                     double step, float* output, int64_t outputFrames) noexcept {
  ::VResampler& converter = groups_[static_cast<size_t>(group)].converter;
  // The library takes the step as a factor on its nominal ratio, and keeps
  // that factor from 0.95 on.
  converter.set_rratio(nominalStep_ / std::clamp(step, 0.95 * nominalStep_, 1.05 * nominalStep_));
  converter.inp_count = static_cast<unsigned int>(std::max<int64_t>(inputFrames, 0));
  converter.inp_data = const_cast<float*>(input);
  converter.out_count = static_cast<unsigned int>(std::max<int64_t>(outputFrames, 0));
  converter.out_data = output;
  converter.process();
  return {std::max<int64_t>(inputFrames, 0) - static_cast<int64_t>(converter.inp_count),
          std::max<int64_t>(outputFrames, 0) - static_cast<int64_t>(converter.out_count)};
}

double BandLimitedReader::inputBeyondCentre(int64_t group) const noexcept {
  return groups_[static_cast<size_t>(group)].converter.inpdist();
}

}  // namespace ardvex::native
