// Arbitrary wire-valid audio packets into the receive ingress of an engine
// with one routed stream: the first byte picks the stream (routed or not),
// the next four the sequence, the rest is the audio packet. No crash, and
// memory stays bounded however the packets jump around.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/wire/DatagramBuffer.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"

using namespace ardvex;
using namespace ardvex::engine;

namespace {
struct Engine {
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create();
  Engine() {
    bridge->configure(480, 48000, 48000, false, 20);
    CoreAudioPCMBridgeTestPeer peer(*bridge);
    peer.setPlaybackOutputActive(true);
    PCMReceiveRoute a;
    a.streamID = 7;
    a.receiveChannel = 1;
    PCMReceiveRoute b = a;
    b.receiveChannel = 40;
    peer.installReceiveRoutes({a, b});
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  if (size < 5) return 0;
  const auto packet = wire::NativeAudioPacket::decode(wire::DatagramBuffer::copyOf(std::span(data + 5, size - 5)));
  if (!packet) return 0;
  wire::NativeAudioPacket::Fields f;
  f.streamID = (data[0] & 1) ? 7 : packet->streamID();
  f.sequenceNumber = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                     static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  f.timestamp = packet->timestamp();
  f.codec = packet->codec();
  f.sampleRate = packet->sampleRate();
  f.frameCount = packet->frameCount();
  f.frameOffset = packet->frameOffset();
  f.payloadFrameCount = packet->payloadFrameCount();
  f.channelOffset = packet->channelOffset();
  f.payloadChannelCount = packet->payloadChannelCount();
  f.audioSamples = packet->audioSamples();
  f.opusBlobRanges = packet->opusBlobRanges();
  f.opusPayloadData = packet->opusPayloadData();
  f.fecMode = data[0] & 2;
  f.voiceMode = data[0] & 4;
  engine.bridge->receivePacket(wire::NativeAudioPacket(std::move(f)));
  if ((data[0] & 0xF0) == 0xF0) {
    CoreAudioPCMBridgeTestPeer peer(*engine.bridge);
    peer.serviceGrowth();
    std::vector<wire::NativeAudioPacket> out;
    if (packet->codec() == Codec::opus) peer.decodeOpus(*packet, out);
  }
  return 0;
}
