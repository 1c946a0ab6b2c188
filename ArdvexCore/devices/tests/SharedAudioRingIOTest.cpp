/*
 * Checks the writer and reader that move float frames through a shared memory ring with one
 * direction from app to driver and one back. A write fills slots and advances that direction's
 * write index; the reader follows with its own position, which it publishes as the read index, and
 * fills with silence what it cannot deliver. Tests play one side, then inspect slots, indexes and
 * rates through the view or compare the frames read. Samples are numbered, so a shifted or stale
 * one shows. The last test runs the two sides in separate processes.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "ArdvexCore/devices/SharedAudioRingReader.h"
#include "ArdvexCore/devices/SharedAudioRingWriter.h"
#include "platform/ipc/SealedMemory.h"
#include "platform/ipc/SeqPacketSocket.h"
#include "testsupport/AllocationCounter.h"
#include "testsupport/AnonymousRing.h"

namespace ardvex::devices {
namespace {

using native::SharedAudioRingView;
using native::SharedRingDirection;
using namespace native::SharedAudioRingLayout;

using MappedRing = test::AnonymousRing;

// Frame f, channel c carries f * 1000 + c + 1: every sample is told apart.
std::vector<float> numberedFrames(uint64_t firstFrame, uint32_t frames, uint32_t channels) {
  // Frame 2, channel 1 carries 2002. The + 1 keeps samples off zero, so audio is never mistaken
  // for silence. The largest value used here, 16394128 for frame 16394, is below 2^24, up to which
  // a float holds each integer exactly.
  std::vector<float> out(static_cast<size_t>(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>((firstFrame + f) * 1000 + c + 1);
  }
  return out;
}

// firstFrame only numbers the samples; where they land is decided by the ring's write index.
// Successive calls must therefore continue the numbering for sample values and positions to agree.
void deviceWrites(const MappedRing& ring, uint64_t firstFrame, uint32_t frames) {
  std::vector<float> data = numberedFrames(firstFrame, frames, kChannels);
  SharedAudioRingWriter::write(ring.view(), SharedRingDirection::driverToApp, data.data(), frames, kChannels, 48000);
}

TEST(SharedAudioRingWriter, FillsSlotsPadsChannelsAndPublishes) {
  struct Case {
    const char* name;
    uint32_t stride;
    uint32_t rate;
    uint32_t expectedChannels;
    uint32_t expectedRate;
  };
  const Case cases[] = {
      {"two channels", 2, 44100, 2, 44100},
      {"all 128", 128, 96000, 128, 96000},
      {"wider input stride is cut to 128", 130, 48000, 128, 48000},
      {"no channels zero the slot", 0, 48000, 0, 48000},
      {"rate 0 is stored as 48000", 2, 0, 2, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedRing ring;
    // A lap of garbage first, so that padding has to be written, not inherited.
    std::vector<float> garbage(static_cast<size_t>(kSlotCount) * kChannels, -7.0f);
    SharedAudioRingWriter::write(ring.view(), SharedRingDirection::appToDriver, garbage.data(),
                                 static_cast<uint32_t>(kSlotCount), kChannels, 48000);
    // The garbage filled one whole lap, so the ten frames below land on slots that hold -7
    // throughout.
    uint64_t before = ring.view().writeIndex(SharedRingDirection::appToDriver).load();
    std::vector<float> input = numberedFrames(0, 10, c.stride);
    EXPECT_EQ(SharedAudioRingWriter::write(ring.view(), SharedRingDirection::appToDriver,
                                           c.stride ? input.data() : garbage.data(), 10, c.stride, c.rate),
              10u);
    EXPECT_EQ(ring.view().writeIndex(SharedRingDirection::appToDriver).load(), before + 10);
    EXPECT_EQ(ring.view().sampleRate(SharedRingDirection::appToDriver).load(), c.expectedRate);
    // The second word holds the number of channels carried, after the cut to 128.
    EXPECT_EQ(ring.view().secondWord(SharedRingDirection::appToDriver).load(), c.expectedChannels);
    for (uint32_t f = 0; f < 10; ++f) {
      const float* slot = ring.view().slot(SharedRingDirection::appToDriver, before + f);
      for (uint32_t ch = 0; ch < kChannels; ++ch) {
        // With stride 2, frame 3 expects 3001 and 3002, then zeros up to channel 127. With stride
        // 130 the two extra samples must be skipped, or frame 1 would start with frame 0's
        // leftovers.
        float expected = ch < c.expectedChannels ? static_cast<float>(f * 1000 + ch + 1) : 0.0f;
        ASSERT_EQ(slot[ch], expected) << "frame " << f << " channel " << ch;
      }
    }
  }
}

// A device's mono ports, planar: the same slots as the interleaved write,
// an absent port silent, ports past 128 ignored.
TEST(SharedAudioRingWriter, PlanarPortsFillTheSameSlots) {
  constexpr uint32_t kPorts = 130;
  std::vector<float> interleaved = numberedFrames(0, 10, kPorts);
  std::vector<std::vector<float>> planar(kPorts, std::vector<float>(10));
  std::vector<const float*> ports(kPorts);
  for (uint32_t c = 0; c < kPorts; ++c) {
    for (uint32_t f = 0; f < 10; ++f) planar[c][f] = interleaved[f * kPorts + c];
    ports[c] = planar[c].data();
  }
  // A null entry silences that one channel; the ports after it keep their own channel numbers.
  ports[5] = nullptr;
  MappedRing ring;
  // Starting three slots before the end of the lap puts frames 0 to 2 in the last slots and 3 to 9
  // in slots 0 to 6. The index itself runs on to kSlotCount + 7; only the slot lookup wraps.
  ring.view().writeIndex(SharedRingDirection::driverToApp).store(kSlotCount - 3);  // across the wrap
  EXPECT_EQ(SharedAudioRingWriter::writePlanar(ring.view(), SharedRingDirection::driverToApp, ports.data(), kPorts, 10,
                                               44100),
            10u);
  EXPECT_EQ(ring.view().writeIndex(SharedRingDirection::driverToApp).load(), kSlotCount + 7);
  EXPECT_EQ(ring.view().sampleRate(SharedRingDirection::driverToApp).load(), 44100u);
  EXPECT_EQ(ring.view().secondWord(SharedRingDirection::driverToApp).load(), kChannels);
  for (uint32_t f = 0; f < 10; ++f) {
    const float* slot = ring.view().slot(SharedRingDirection::driverToApp, kSlotCount - 3 + f);
    for (uint32_t c = 0; c < kChannels; ++c) {
      ASSERT_EQ(slot[c], c == 5 ? 0.0f : static_cast<float>(f * 1000 + c + 1)) << "frame " << f << " channel " << c;
    }
  }
  // A null port list, unlike a null port within it, writes nothing and returns 0.
  EXPECT_EQ(SharedAudioRingWriter::writePlanar(ring.view(), SharedRingDirection::driverToApp, nullptr, kPorts, 10,
                                               44100),
            0u);
}

// Null data or a frame count of 0 returns 0 and must leave the write index alone, or a reader
// would take old slots for new audio.
TEST(SharedAudioRingWriter, NothingWithoutFrames) {
  MappedRing ring;
  float one = 1.0f;
  EXPECT_EQ(SharedAudioRingWriter::write(ring.view(), SharedRingDirection::appToDriver, nullptr, 4, 1, 48000), 0u);
  EXPECT_EQ(SharedAudioRingWriter::write(ring.view(), SharedRingDirection::appToDriver, &one, 0, 1, 48000), 0u);
  EXPECT_EQ(ring.view().writeIndex(SharedRingDirection::appToDriver).load(), 0u);
}

TEST(SharedAudioRingReader, PrimesSkipsCatchesUpAndFillsSilence) {
  // One read and what it must yield. expectedFirstFrame matters only when expectedAudioFrames is
  // above 0; expectedPosition is the reader's place after the read.
  struct Step {
    std::function<void(MappedRing&)> device;  // what the device does before the read
    uint32_t frames;
    uint32_t stride;
    uint64_t expectedFirstFrame;  // of the audio delivered
    uint32_t expectedAudioFrames;
    uint64_t expectedPosition;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto writes = [](uint64_t first, uint32_t frames) {
    return [=](MappedRing& ring) { deviceWrites(ring, first, frames); };
  };
  // The frames are written before the generation changes, so the reader finds 500 unread frames
  // and must skip them all: it goes to 510 and delivers silence.
  auto bumpGeneration = [](uint64_t first, uint32_t frames) {
    return [=](MappedRing& ring) {
      deviceWrites(ring, first, frames);
      ring.view().driverGeneration().fetch_add(1);
    };
  };
  // In the jump case the reader is at 10 and the writer at 16395, a gap of 16385, so frame 10 is
  // already overwritten. It moves to 16395 - 8192 = 8203 and ends at 8459 after 256 frames. With a
  // gap of exactly 16384, frame 10 is the oldest one still intact, so reading goes on from there
  // to 266.
  const std::vector<Case> cases = {
      {"first read primes at the writer: all silence",
       {{writes(0, 300), 256, 128, 0, 0, 300}}},
      {"partial underrun: 100 frames then 156 of silence",
       {{writes(0, 50), 16, 128, 0, 0, 50}, {writes(50, 100), 256, 128, 50, 100, 150}}},
      {"generation change skips to the writer",
       {{writes(0, 10), 8, 128, 0, 0, 10}, {bumpGeneration(10, 500), 64, 128, 0, 0, 510}}},
      {"more than a ring behind jumps to 8192 behind the writer",
       {{writes(0, 10), 8, 128, 0, 0, 10},
        {writes(10, 16385), 256, 128, 10 + 16385 - 8192, 256, 10 + 16385 - 8192 + 256}}},
      {"exactly a ring behind does not jump",
       {{writes(0, 10), 8, 128, 0, 0, 10}, {writes(10, 16384), 256, 128, 10, 256, 266}}},
      {"narrow output stride takes the first channels",
       {{writes(0, 1), 1, 4, 0, 0, 1}, {writes(1, 20), 20, 4, 1, 20, 21}}},
      {"wide output stride pads past 128",
       {{writes(0, 1), 1, 130, 0, 0, 1}, {writes(1, 5), 5, 130, 1, 5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedRing ring;
    // The reader keeps its position and generation between reads, so a case shares one across its
    // steps and the next case starts with a fresh one.
    SharedAudioRingReader reader;
    uint64_t underruns = 0;
    for (const Step& step : c.steps) {
      step.device(ring);
      // The buffer starts at -1, so silence has to be written by the reader; a sample left
      // untouched fails the comparison.
      std::vector<float> out(static_cast<size_t>(step.frames) * step.stride, -1.0f);
      // The return value is the number of frames asked for, even when part or all of them is
      // silence.
      EXPECT_EQ(reader.read(ring.view(), out.data(), step.frames, step.stride), step.frames);
      for (uint32_t f = 0; f < step.frames; ++f) {
        for (uint32_t ch = 0; ch < step.stride; ++ch) {
          bool audio = f < step.expectedAudioFrames && ch < kChannels;
          float expected = audio ? static_cast<float>((step.expectedFirstFrame + f) * 1000 + ch + 1) : 0.0f;
          ASSERT_EQ(out[f * step.stride + ch], expected) << "frame " << f << " channel " << ch;
        }
      }
      // The count is in silent frames, not in reads, and it adds up, priming included. In the
      // partial underrun case it is 16 after the first read and 16 + 156 = 172 after the second.
      underruns += step.frames - step.expectedAudioFrames;
      EXPECT_EQ(reader.underrunCount(), underruns);
      EXPECT_EQ(reader.readPosition(), step.expectedPosition);
      EXPECT_EQ(ring.view().readIndex(SharedRingDirection::driverToApp).load(), step.expectedPosition);
    }
  }
}

TEST(SharedAudioRingIO, ReadAndWriteAllocateNothing) {
  MappedRing ring;
  SharedAudioRingReader reader;
  std::vector<float> frames(256 * kChannels, 0.5f);
  // The frame buffer is allocated before the counter exists, so only the write and the read are
  // measured.
  test::AllocationCounter counter;
  SharedAudioRingWriter::write(ring.view(), SharedRingDirection::driverToApp, frames.data(), 256, kChannels, 48000);
  reader.read(ring.view(), frames.data(), 256, kChannels);
  EXPECT_EQ(counter.count(), 0u);
}

// The region crosses a process boundary as a sealed memfd: the other side
// checks it, maps it, reads what this side wrote and writes back.
TEST(SharedAudioRingIO, TwoProcessesShareOneSealedMemfd) {
  platform::UniqueFd parentEnd, childEnd;
  ASSERT_TRUE(platform::SeqPacketSocket::makePair(parentEnd, childEnd));
  platform::SealedMemory::Created memory = platform::SealedMemory::create("ardvex-ring", kBytes);
  ASSERT_TRUE(memory.fd.valid()) << memory.error;
  // MAP_SHARED makes writes visible through the other process's mapping of the same memory; a
  // private mapping would keep them to this side.
  void* address = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.fd.get(), 0);
  ASSERT_NE(address, MAP_FAILED);
  SharedAudioRingView ring(static_cast<std::byte*>(address));
  // Must come before the hello, since the child checks the magic word as soon as it has mapped the
  // region.
  ring.initialise();
  std::vector<float> outgoing = numberedFrames(0, 64, 3);
  SharedAudioRingWriter::write(ring, SharedRingDirection::appToDriver, outgoing.data(), 64, 3, 44100);

  // The child inherits the mapping and the descriptor but uses only what arrives on the socket. It
  // leaves through _exit with a different number for each failed check, so the parent's status
  // assertion tells which step broke and the child never returns into the test runner.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The device's side: only what it received through the socket.
    parentEnd.reset();
    pollfd wait{childEnd.get(), POLLIN, 0};
    // The ten-second bound ends the child if the parent fails before sending.
    if (::poll(&wait, 1, 10000) != 1) ::_exit(2);
    platform::SeqPacketSocket::Received received = platform::SeqPacketSocket::receive(childEnd.get());
    if (received.descriptors.size() != 1) ::_exit(3);
    if (platform::SealedMemory::check(received.descriptors[0].get(), kBytes)) ::_exit(4);
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, received.descriptors[0].get(), 0);
    if (mapped == MAP_FAILED) ::_exit(5);
    SharedAudioRingView device(static_cast<std::byte*>(mapped));
    if (device.magic().load() != kMagic) ::_exit(6);
    // The acquire load keeps the slot reads below from being ordered ahead of the index that
    // announces them.
    uint64_t written = device.writeIndex(SharedRingDirection::appToDriver).load(std::memory_order_acquire);
    if (written != 64 || device.sampleRate(SharedRingDirection::appToDriver).load() != 44100) ::_exit(7);
    for (uint64_t f = 0; f < written; ++f) {
      const float* slot = device.slot(SharedRingDirection::appToDriver, f);
      // The parent wrote three channels, so channel 2 of frame 5 holds 5003 and channel 3 is
      // padding.
      if (slot[2] != static_cast<float>(f * 1000 + 3) || slot[3] != 0.0f) ::_exit(8);
    }
    device.readIndex(SharedRingDirection::appToDriver).store(written, std::memory_order_release);
    // Answer with 200 frames of its own into driverToApp.
    std::vector<float> back = numberedFrames(0, 200, kChannels);
    device.sampleRate(SharedRingDirection::driverToApp).store(96000);
    SharedAudioRingWriter::write(device, SharedRingDirection::driverToApp, back.data(), 200, kChannels, 96000);
    ::_exit(0);
  }
  childEnd.reset();
  // Read once to prime at 0, before the device writes anything.
  SharedAudioRingReader reader;
  std::vector<float> incoming(200 * 2);
  // The position is fixed while the write index is still 0, and the one frame asked for comes back
  // silent. Priming after the child's answer would skip all 200 frames.
  reader.read(ring, incoming.data(), 1, 2);
  platform::IpcMessage hello;
  hello.set("ring", 1);
  // The child blocks in poll until this message brings the descriptor, which guarantees that the
  // reader was primed first.
  ASSERT_EQ(platform::SeqPacketSocket::send(parentEnd.get(), hello, memory.fd.get()), 0);
  int status = 0;
  // Waiting for the child to exit means its writes are finished, so the checks below do not race
  // with it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ring.readIndex(SharedRingDirection::appToDriver).load(), 64u);
  EXPECT_EQ(ring.sampleRate(SharedRingDirection::driverToApp).load(), 96000u);
  EXPECT_EQ(reader.read(ring, incoming.data(), 200, 2), 200u);
  EXPECT_EQ(incoming[0], 1.0f);
  // Index 399 is frame 199, channel 1: 199 * 1000 + 1 + 1 = 199002. Only the first two of the 128
  // channels were copied out.
  EXPECT_EQ(incoming[199 * 2 + 1], 199002.0f);
  // The single underrun is the priming frame; the read of 200 was served in full.
  EXPECT_EQ(reader.underrunCount(), 1u);
  ::munmap(address, kBytes);
}

}  // namespace
}  // namespace ardvex::devices
