#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ArdvexCore/native/BandLimitedReader.h"
#include "ArdvexCore/native/RTFloatAudioBlock.h"
#include "ArdvexCore/native/SamplePageTable.h"

namespace ardvex {

// What one positioned write did, in frames.
struct PlayoutWriteResult {
  int64_t written = 0;
  int64_t silenceFilled = 0;
  int64_t lateDropped = 0;
  bool operator==(const PlayoutWriteResult&) const = default;
};

// The lock-free playout ring of one receive source. Decoded audio is written
// at absolute positions on the source's playout timeline (frame numbers); one
// realtime reader consumes it at a fractional position, so that it can run
// slightly faster or slower than the writer for drift correction. At a step
// of exactly one from a whole position it copies the samples as written;
// at any other step, or from between two frames, it reads through a
// band-limited filter (native::BandLimitedReader) that keeps the band flat
// to 20 kHz, and then needs readLookahead() frames written beyond each
// position it reads. The ring's frames need not be the output's: a ring
// that holds a stream at its own rate is read through a filter made for the
// ratio of the two (offerReadFilter), whose steps are then taken as factors
// on that nominal step, so one filter converts the rate and follows the
// drift.
//
// Threads: exactly one writer (the receive path) and one reader (the
// playback drain / output path), neither of which ever locks or allocates.
// The control path may reset the ring or convert its contents; the owner
// never runs a write and a reset path at the same time, nor two reset paths
// at once, but the reader may run at any moment, also during them.
//
// Position p of channel c lives in the page that holds p
// (native::SamplePageTable): pages are taken as the writer reaches them and
// given back once the reader is past them, so the buffer holds in memory
// what lies between the two, not its whole capacity (a source sized for
// five seconds that plays 40 ms behind the network keeps a few pages). The
// capacity rules are a ring's: a write that would end more than
// capacityFrames - 1 beyond the reader is refused, and one that laps
// stores its last lap. Every sample slot is read and written through relaxed
// atomic accesses: the reader may load a slot while the writer or a
// conversion stores it (an overwrite beyond the late margin while the reader
// has moved on since the writer saw its position, a conversion, or a writer
// starting again after a reset before the reader has rewound), and that must
// be a defined, if momentary, value. Plain accesses would be vectorised, but
// such a moment would then be a data race. The ordering
// that makes fresh samples visible comes from the frontier (writeFrame,
// release/acquire) and the generation counter, not from the slots.
class ContinuousPlayoutBuffer {
 public:
  // Frames the filtered read of a ring read at the writer's rate needs
  // written beyond the position it reads (readLookahead() for this ring's
  // filter), and the most any filter keeps before it (its history, for a
  // restart).
  static constexpr int64_t kReadLookahead = native::BandLimitedReader::kHalfLength;
  static constexpr int64_t kReadHistory = native::BandLimitedReader::kMaxHalfLength;
  // Frames a skip leaves ahead of the reader.
  static constexpr int64_t kSkipKeepsFrames = 2;
  // Positions before readFrameWhole + this many frames are too late to be
  // rewritten: the filter may already hold them (lateMarginFrames() for a
  // ring whose filter reaches further).
  static constexpr int64_t kLateMarginFrames = kReadLookahead + 8;
  // The steps the filtered read takes, as factors on its filter's nominal
  // step: within 5 % of it (the filter is designed for that ratio; a drift
  // is a few hundred ppm at most). Steps beyond are taken as these.
  static constexpr double kMinStep = 0.95;
  static constexpr double kMaxStep = 1.05;
  // The channels a run reads, a bit each (the ring reads at most this many).
  static constexpr int64_t kMaxReadChannels = 128;
  using ReadChannels = std::bitset<kMaxReadChannels>;

  // channelCount is raised to at least 1 and capacityFrames to at least 64.
  // Reserves the address space of the whole capacity once (zero pages, no
  // memory until written).
  ContinuousPlayoutBuffer(int64_t channelCount, int64_t capacityFrames);

  ContinuousPlayoutBuffer(const ContinuousPlayoutBuffer&) = delete;
  ContinuousPlayoutBuffer& operator=(const ContinuousPlayoutBuffer&) = delete;

  ~ContinuousPlayoutBuffer();

  int64_t channelCount() const noexcept { return channelCount_; }
  int64_t capacityFrames() const noexcept { return capacityFrames_; }
  // Positions before readFrameWhole + this many frames are dropped as late:
  // kLateMarginFrames, or more once a filter that reaches further has been
  // offered. Any thread.
  int64_t lateMarginFrames() const noexcept { return lateMarginFrames_.load(std::memory_order_acquire); }

  // --- Writer (receive thread) -------------------------------------------

  // Writes frameCount frames at timeline position startFrame. Channel c
  // takes the block's channel c when c < sourceChannelCount and the block
  // has that channel and marks it valid; every other channel gets silence.
  // The block is only read (its samples at its own stride); source frames
  // beyond the block's capacity read as silence.
  //
  // At or beyond the frontier, a gap up to startFrame is filled with
  // silence. Overlapping already written positions, frames before
  // readFrameWhole + kLateMarginFrames are dropped as late; when that margin
  // reaches past the frontier, the positions between the frontier and the
  // first frame written are filled with silence (and counted so). Any write that
  // would end more than capacityFrames - 1 past the reader's published
  // position is refused whole, (0, 0, frameCount), with no counter change:
  // it would overwrite frames the reader has yet to play. Until the reader
  // has seen the latest reset or conversion, its position counts as 0, where
  // it is about to rewind: a position it published before is no measure of
  // the room. A write that still spans more than one lap (possible only
  // while the reader's published position lies beyond the frontier) stores
  // its last lap.
  // Called on the receive thread. No allocation, no lock.
  PlayoutWriteResult writePositioned(int64_t startFrame, int64_t frameCount, int64_t sourceChannelCount,
                                     const native::RTFloatAudioBlock& block) noexcept;

  // --- Control path --------------------------------------------------------

  // Hands the reader a filter made for another nominal step (ring frames
  // per output frame; native::BandLimitedReader), for a ring that holds a
  // stream at another rate than the output's. The reader takes it up before
  // its next read and starts over with it. Frees the filter the reader last
  // gave up. Returns false, leaving `filter` with the caller, while an
  // earlier offer is still waiting: offer it again later. The filter must
  // have this ring's channel count (up to kMaxReadChannels). Control path;
  // frees memory, allocates nothing.
  bool offerReadFilter(std::unique_ptr<native::BandLimitedReader>& filter);
  // The nominal step of the filter last offered (1 until one is): what the
  // reader reads with once it has taken it up. Any thread.
  double offeredNominalStep() const noexcept { return offeredNominalStep_.load(std::memory_order_acquire); }
  // Frees the filter the reader last gave up, if any. Control path.
  void collectRetiredReadFilter() noexcept;

  // Empties the ring from the writer's side: the frontier goes to 0, the
  // generation moves on and the diagnostic counters restart. Samples and
  // readFrameWhole are left alone; the reader rewinds itself when it sees
  // the new generation. Called on the control path, never during a write.
  void reset() noexcept;

  using KeepChannel = std::function<bool(int64_t channel)>;
  // (channel, input, inputCount, output, outputCapacity) -> frames produced.
  using Converter = std::function<int64_t(int64_t channel, const float* input, int64_t inputCount, float* output,
                                          int64_t outputCapacity)>;

  // Rewrites the unread audio of every kept channel through `converter`
  // (a sample-rate change) into positions 0 ..< produced, with at most
  // min(capacityFrames - 1, maxOutputFrames) frames; dropped channels become
  // silence. The new frontier is the fewest frames any kept channel
  // produced; the reader restarts at 0. With nothing unread this is a reset.
  // Called on the control path, never during a write; allocates two scratch
  // arrays.
  void convertContents(int64_t maxOutputFrames, const KeepChannel& keepChannel, const Converter& converter);

  // Where the unread positions begin as the writer sees them: the reader's
  // published position, 0 until it has seen the latest reset. Any thread;
  // momentary.
  int64_t unreadStart() const noexcept { return readerPositionForWriter(); }
  // `count` samples of `channel` from `position` on into out, silence where
  // nothing is held: what the reader would read there, for an owner that
  // moves the unread audio elsewhere (never concurrently with a write or a
  // reset path). Any thread; allocates nothing.
  void copyPositions(int64_t channel, int64_t position, float* out, int64_t count) const noexcept {
    loadPositions(out, channel, position, count);
  }

  // Frames written but not yet consumed: max(writeFrame - readFrameWhole, 0),
  // with readFrameWhole taken as 0 until the reader has seen the latest
  // reset. Any thread.
  int64_t bufferedFrames() const noexcept;

  // Asks the reader to skip `frames` frames before its next read. Any thread.
  void requestDrop(int64_t frames) noexcept;

  // Asks the reader to move its course by `frames` without a break in the
  // audio: positive skips that many frames, negative plays that many again.
  // The reader cuts at a whole frame beyond all it has read (its filter's
  // reach included) and crossfades, on every channel at the same frames,
  // from the audio on its course into the audio `frames` further on over
  // `fadeFrames` frames (fewer, down to kMinSpliceFadeFrames, when the ring
  // holds too little ahead for the whole fade), then reads on from there.
  // What the ring does not hold yet waits: a skip needs the audio beyond it
  // written, a repeat plays again only what lies ahead of the reader now
  // (the pages behind it are the writer's to give back), so a repeat longer
  // than what is held ahead is made in turns. Requests add up. A hard skip
  // (requestDrop) or a reset ends one under way. Any thread.
  void requestSplice(int64_t frames, int64_t fadeFrames) noexcept;
  // Forgets the splices asked for and not begun (one under way ends as it
  // would). Reader thread.
  void readerDropPendingSplices() noexcept { pendingSpliceFrames_.exchange(0, std::memory_order_acquire); }
  static constexpr int64_t kMinSpliceFadeFrames = 16;

  // When more than targetFrames are buffered, asks the reader to skip the
  // excess and returns it; otherwise returns 0. Any thread.
  int64_t requestTrimToTarget(int64_t targetFrames) noexcept;

  // --- Reader (one realtime thread) --------------------------------------

  // Reads frameCount frames into outputs[0 ..< outputChannelCount], one
  // planar run of frameCount floats each, advancing `step` timeline frames
  // per output frame (1.0 plays at the writer's rate; slightly more or less
  // corrects drift). Acts on a new generation and on a pending skip request
  // first. Stops at the first frame that is not readable yet (an underrun),
  // fills the rest of every output with silence, and returns the frames
  // actually read; output channels beyond the ring's channels are silent.
  // step must be positive. Called on the reader thread. No allocation.
  int64_t read(float* const* outputs, int64_t outputChannelCount, int64_t frameCount, double step) noexcept;

  // The steps of read(), for a reader that drives them itself. All are
  // called on the reader thread only.
  //
  // On a new generation: rewinds readFrame and readFrameWhole to 0, then
  // tells the writer that readFrameWhole belongs to that generation.
  void readerSyncGeneration() noexcept;
  // Consumes a pending skip request, keeping kSkipKeepsFrames frames ahead;
  // what cannot be skipped now is discarded. The position lands on a whole
  // frame.
  void readerApplyPendingDrop() noexcept;
  // Moves the position on by `frames` (a test or benchmark placing the
  // reader); the filter starts over there.
  void readerAdvance(double frames) noexcept;
  // The reader's place on the ring (within a splice's fade, the
  // destination's).
  double readFrame() const noexcept {
    return splice_.armed && readFrame_ >= static_cast<double>(splice_.cut) ? readFrame_ + static_cast<double>(splice_.jump)
                                                                           : readFrame_;
  }
  // Where the reader's course lies on the ring once every splice asked for
  // is made: what the audio ahead of it is measured from. Reader thread.
  double courseFrame() const noexcept {
    return readFrame_ + static_cast<double>((splice_.armed ? splice_.jump : 0) +
                                            pendingSpliceFrames_.load(std::memory_order_relaxed));
  }
  // The nominal step of the filter the reader reads with: ring frames per
  // output frame at a step of one. Reader thread.
  double readNominalStep() const noexcept { return filter_->nominalStep(); }
  // Frames the reader's filter needs written beyond the position it reads:
  // kReadLookahead, or more for a filter that takes more than one ring
  // frame per output frame. Any thread: the drain asks while the reader
  // may be swapping filters, so the reader publishes the figure rather
  // than letting others reach into a filter it may retire.
  int64_t readLookahead() const noexcept { return readLookahead_.load(std::memory_order_acquire); }
  // Takes up an offered filter (readerPlanSteps does this first). Reader
  // thread.
  void readerTakeOfferedFilter() noexcept;

  // A run of up to kMaxRunFrames output frames, planned and read once for
  // all the channels it reads: the readable frames are a prefix of the run
  // (once a frame cannot be read the position no longer moves, so none
  // after it can).
  static constexpr int64_t kMaxRunFrames = 256;
  struct SteppedRun {
    int64_t frames = 0;       // the run's length, readable or not
    int64_t readable = 0;     // its readable prefix
    int64_t writeFrame = 0;   // the frontier the run was planned against
    // readFrameWhole as published while the unreadable rest of the run
    // plays (the position is still by then).
    int64_t restPublishedWhole = 0;
    double endFrame = 0.0;    // readFrame after the run
    bool advanced = false;
    // Read through the filter (its frames wait in the reader's scratch);
    // else a copy of copiedFrames positions from firstWhole on, the rest of
    // the readable frames holding the position after them (every frame
    // reads firstWhole for a reader that does not move).
    bool filtered = false;
    bool frozen = false;
    int64_t firstWhole = 0;
    int64_t copiedFrames = 0;
    // The readable frames a copy holds at the sample it stopped at: the
    // writer's frontier came within the run.
    int64_t heldFrames() const noexcept {
      return filtered || frozen || readable <= copiedFrames ? 0 : readable - copiedFrames;
    }
  };
  // Takes up an offered filter, applies a new generation and a pending
  // skip, then plans and reads `frames` (at most kMaxRunFrames) frames of
  // the channels in `channels`, moving step x readNominalStep() ring frames
  // per output frame; a step of 0 plans a reader that never advances,
  // reading its whole position. Reader thread only; no allocation.
  void readerPlanSteps(SteppedRun& run, int64_t frames, double step, const ReadChannels& channels) noexcept;
  // The readable prefix of the run for `channel` into output[0 ..<
  // run.readable]; a channel the plan did not read reads as silence.
  void readerReadPlanned(int64_t channel, const SteppedRun& run, float* output) const noexcept;
  // Moves readFrame to the end of the run and publishes it when it moved.
  void readerFinishSteps(const SteppedRun& run) noexcept;

  // --- Observers (any thread; momentary) ---------------------------------

  int64_t writeFrame() const noexcept { return writeFrame_.load(std::memory_order_acquire); }
  int64_t readFrameWhole() const noexcept { return readFrameWhole_.load(std::memory_order_acquire); }
  uint64_t resetGeneration() const noexcept { return resetGeneration_.load(std::memory_order_acquire); }
  int64_t pendingDropFrames() const noexcept { return pendingDropFrames_.load(std::memory_order_relaxed); }
  int64_t diagSilenceFilledFrames() const noexcept {
    return diagSilenceFilledFrames_.load(std::memory_order_relaxed);
  }
  int64_t diagLateDroppedFrames() const noexcept { return diagLateDroppedFrames_.load(std::memory_order_relaxed); }
  int64_t diagRealWrittenFrames() const noexcept { return diagRealWrittenFrames_.load(std::memory_order_relaxed); }
  // Frames the reader has skipped at a request or a splice since it was
  // made (never reset: a skip is heard, and a count that a reset cleared
  // would hide it).
  int64_t diagSkippedFrames() const noexcept { return diagSkippedFrames_.load(std::memory_order_relaxed); }
  // Frames the reader has played again at a splice (never reset, as above);
  // the frames a splice skipped count with diagSkippedFrames.
  int64_t diagRepeatedFrames() const noexcept { return diagRepeatedFrames_.load(std::memory_order_relaxed); }
  // Splices made (each one crossfade heard). Never reset.
  int64_t diagSplices() const noexcept { return diagSplices_.load(std::memory_order_relaxed); }
  // Pages of samples in use now and the most at once so far: what the
  // buffer holds in memory (writer side; momentary elsewhere).
  int64_t pagesInUse() const noexcept { return pages_.mappedPages(); }
  int64_t pagesHighWater() const noexcept { return pages_.highWaterPages(); }
  static constexpr int64_t kPageFrames = native::SamplePageTable::kPageFrames;

 private:
  // Slots per channel: the capacity, and the reader's history behind it,
  // which no write within the capacity may overwrite.
  int64_t storageFrames() const noexcept { return capacityFrames_ + kReadHistory; }
  // Loads `count` samples of one channel from `position` on.
  void loadPositions(float* dst, int64_t channel, int64_t position, int64_t count) const noexcept;
  float sampleAt(int64_t channel, int64_t position) const noexcept;
  // Stores `count` samples from `position` on: the first `available` from
  // source, silence after them. The positions must be prepared.
  void storePositions(int64_t channel, int64_t position, const float* source, int64_t available,
                      int64_t count) noexcept;
  // The reader position the writer may measure its room from: the published
  // readFrameWhole once the reader has seen the current generation, 0 (where
  // it will rewind) before.
  int64_t readerPositionForWriter() const noexcept;
  // Silence at first ..< end (only the last lap of it): the pages must be
  // prepared.
  void zeroPositions(int64_t first, int64_t end) noexcept;
  static int64_t wholeOf(double position) noexcept;
  // A splice under way: the reader's positions (readFrame_, filterFed_)
  // stay on its course, which reads the ring as written before `cut`, the
  // crossfade over [cut, cut + fade) and the ring `jump` further on after
  // it; the positions move onto the ring once the reader is past the fade.
  struct Splice {
    bool armed = false;
    int64_t cut = 0;
    int64_t jump = 0;
    int64_t fade = 0;
  };
  // Ends a splice the reader is past, starts a requested one the ring holds
  // room for.
  void readerApplySplice() noexcept;
  // Moves the positions onto the ring: at once (a hard skip or an advance),
  // the course after the cut is where the reader is.
  void finishSplice() noexcept;
  // The course's frontier for a ring written up to w.
  int64_t courseFrontier(int64_t w) const noexcept;
  // The lowest whole ring position the reader may still read, for the
  // writer: the position of the course `whole`.
  int64_t publishedWholeOf(int64_t whole) const noexcept;
  // Loads `count` samples of the course from `position` on.
  void loadCourse(float* dst, int64_t channel, int64_t position, int64_t count) const noexcept;
  float courseSampleAt(int64_t channel, int64_t position) const noexcept;
  // readerPlanSteps; with holdAtFrontier a copying reader stops
  // kSkipKeepsFrames short of the frontier and holds the sample there for
  // the rest of the run, else the run ends at the frontier.
  void planSteps(SteppedRun& run, int64_t frames, double step, const ReadChannels& channels,
                 bool holdAtFrontier) noexcept;
  // The filtered read of a run from readFrame_ (readerPlanSteps); step in
  // ring frames per output frame.
  void planFiltered(SteppedRun& run, double step, const ReadChannels& channels) noexcept;
  // Interleaves group g's channels at positions [first, end) into the
  // staging buffer, silence before position 0.
  void gatherGroup(int64_t group, int64_t first, int64_t end) noexcept;

  const int64_t channelCount_;
  const int64_t capacityFrames_;
  native::SamplePageTable pages_;
  // Set by reset (never during a write), taken by the next write: the
  // reset paths and the writer are the owner's to keep apart.
  bool releasePagesBeforeWrite_ = false;

  // One past the highest position written. Stored by the writer and the
  // reset paths (never at once), loaded with acquire by everybody else.
  std::atomic<int64_t> writeFrame_{0};
  // floor(readFrame_), published by the reader for the writer; also rewound
  // by convertContents.
  std::atomic<int64_t> readFrameWhole_{0};
  std::atomic<uint64_t> resetGeneration_{0};
  // The generation readFrameWhole_ belongs to: stored by the reader after it
  // has rewound readFrameWhole_ to 0 for a new generation. A reader in the
  // middle of a read when a reset comes still publishes its old position
  // afterwards; without this mark the writer would measure from it and
  // accept writes laps ahead of where the reader will start.
  std::atomic<uint64_t> readerPublishedGeneration_{0};
  std::atomic<int64_t> pendingDropFrames_{0};
  std::atomic<int64_t> diagSilenceFilledFrames_{0};
  std::atomic<int64_t> diagLateDroppedFrames_{0};
  std::atomic<int64_t> diagRealWrittenFrames_{0};
  std::atomic<int64_t> diagSkippedFrames_{0};
  std::atomic<int64_t> diagRepeatedFrames_{0};
  std::atomic<int64_t> diagSplices_{0};
  std::atomic<int64_t> pendingSpliceFrames_{0};
  std::atomic<int64_t> spliceFadeFrames_{0};

  // Reader-only state.
  double readFrame_ = 0.0;
  uint64_t readerSeenGeneration_ = 0;
  Splice splice_;
  // The filtered read: one converter per group of channels, whether each
  // follows the position (else it restarts before it reads again), the
  // position the following ones are fed up to, the input of one group and
  // the output of every group for one run. A filter offered for another
  // nominal step waits in offeredFilter_ until the reader takes it; the one
  // it replaces waits in retiredFilter_ until the control path frees it (the
  // reader takes no offer while one waits there, so none is lost).
  std::unique_ptr<native::BandLimitedReader> filter_;
  std::atomic<native::BandLimitedReader*> offeredFilter_{nullptr};
  std::atomic<native::BandLimitedReader*> retiredFilter_{nullptr};
  std::atomic<double> offeredNominalStep_{1.0};
  std::atomic<int64_t> lateMarginFrames_{kLateMarginFrames};
  std::atomic<int64_t> readLookahead_{0};
  std::vector<uint8_t> groupFollows_;
  int64_t filterFed_ = 0;
  std::vector<float> staging_;
  std::vector<float> gatherScratch_;
  std::vector<float> filterOutput_;
};

}  // namespace ardvex
