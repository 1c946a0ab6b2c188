#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "ArdvexCore/wire/NativeSecureSession.h"

namespace ardvex::transport {

enum class EndpointState { checking, ready, handshakeConfirmed, failed };

// What the transport knows of one endpoint key (NativeDirectTransport's
// endpointStates_, under its receive-state lock).
struct EndpointRecord {
  EndpointState state = EndpointState::checking;
  // Heard from, but never added, confirmed, restarted or given security
  // by the owner: one of the bounded heard-only sources.
  bool heardOnly = false;
  // From 1, never reused in the life of the object. The receive FEC files
  // an endpoint's pieces under it, so an endpoint forgotten and heard
  // from again never meets its predecessor's pieces.
  uint64_t serial = 0;
  // Heard from only in probes ("ARDVEX-PROBE-…") so far: a source is told
  // to the owner (onConnectionEndpoint) at its first datagram that is no
  // probe. A port check's probe, or a peer's path probe, is no one sending
  // audio; announced, the port check's own probe read "Audio packets
  // arriving from unconfigured source" and took the check's answer off
  // the status line.
  bool probesOnly = false;
};

// Per endpoint: the frames that failed to open since the last that opened,
// and when that was (monotonic seconds; never: -infinity).
struct DecryptFailures {
  int64_t count = 0;
  double lastOpenedAt = -std::numeric_limits<double>::infinity();
};

// Where the receive thread last found one source's entries in the tables
// kept under the receive-state lock: its record, its received-bytes and
// audio-bytes counters, its accepted sessions and its decrypt failures.
// The tables are node-based, so an entry stays where it is until it is
// erased; every erasure moves the transport's epoch on, and refs of another
// epoch are looked up again. Only what was found is kept (a null ref is
// looked up each time), since an insertion moves no epoch on. Read and
// written only under that lock.
struct EndpointTableRefs {
  uint64_t epoch = 0;  // 0: never found
  EndpointRecord* record = nullptr;
  int64_t* rxBytes = nullptr;
  int64_t* audioRxBytes = nullptr;  // null until its first audio
  const std::vector<wire::NativeSecureSession>* acceptSessions = nullptr;
  DecryptFailures* decryptFailures = nullptr;
};

}  // namespace ardvex::transport
