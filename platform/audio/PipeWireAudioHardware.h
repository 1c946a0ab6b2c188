#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/AudioDevice.h"

namespace ardvex::audio {

// The machine's audio devices over a PipeWire server, published in
// AudioDeviceRegistry::shared() with the defaults, and the device unit
// component (kHALOutputComponentDescription) published while connected.
//
// Mapping: one audio node (media.class Audio/Sink, Audio/Source,
// Audio/Source/Virtual, Audio/Duplex) is one device, except that nodes
// carrying the same "ardvex.device.uid" form one device with that UID.
// Device IDs are ours, keyed by object.serial (the server reuses its global
// IDs). UID = node.name; name = node.description, else node.nick, else
// node.name. Input channels are the node's non-monitor output ports (a
// virtual source over a null sink marks its capture ports as monitors: on
// any node but a sink they count when there are no others), output
// channels its input ports. Rate: the node's negotiated format, else the
// graph's (clock.force-rate when set, else clock.rate). Buffer size: the
// graph quantum in force. Latency: the node's Latency param in frames. Data
// source name: the description of the parent device's active route.
//
// I/O procs are filters with one mono port per channel, linked port by port
// by us (PipeWireIOStream).
//
// Threads: one PipeWire thread loop of our own; every server event is
// handled there, under its lock. Device calls come from any other thread
// and take that lock briefly (start waits for server round trips). Property
// listeners are told through the registry and run on their own queues.
class PipeWireAudioHardware {
 public:
  struct Options {
    // The client's configuration: client-rt.conf gives the data thread
    // SCHED_FIFO where the system allows it.
    std::string configName = "client-rt.conf";
    std::string clientName = "Ardvex";
    // Called once, on the loop thread with its lock held, when the server
    // connection breaks (the server stopped or dropped us). Keep it short:
    // the owner destroys the hardware on a thread of its own.
    std::function<void()> onDisconnected;
  };

  // Connects and waits for the first complete view of the graph. Null with
  // `error` set when the server cannot be reached.
  static std::unique_ptr<PipeWireAudioHardware> connect(const Options& options, std::string* error = nullptr);
  ~PipeWireAudioHardware();
  PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
  PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

  // Whether the server connection still stands.
  bool connected() const;
  // One server round trip, so that every event the server sent before has
  // been handled (and its notifications posted).
  bool sync();
  // Waits, up to `seconds`, until the server has published the metadata
  // object of that name ("default" appears once the session manager runs).
  bool waitForMetadata(const std::string& name, int seconds);

  struct State;

 private:
  explicit PipeWireAudioHardware(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ardvex::audio
