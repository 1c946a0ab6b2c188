#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ArdvexCore/devices/InternalRoute.h"

namespace ardvex::devices {

// The table of transmit patches, keyed by destination: every destination
// channel has at most one source, a source may feed many destinations. It
// only stores the table and tells its observers; it moves no audio.
//
// No lock and no thread: every caller is on the application's GUI thread.
// Each changing call stores the table once and then notifies each observer
// once, so an observer never sees a half-made change.
class InternalRoutingEngine {
 public:
  using Routes = std::unordered_map<InternalAudioEndpoint, InternalRoute>;
  using Observer = std::function<void(const Routes&)>;
  // Where the duplicate-destination report of replaceRoutes goes; the
  // session log unless a test injects another.
  using LogSink = std::function<void(std::string_view line)>;

  InternalRoutingEngine();
  explicit InternalRoutingEngine(LogSink log);

  const Routes& routes() const { return routes_; }

  // Adds source → destination, or removes it when exactly that source (by
  // kind, UID and channel; the name does not count) already feeds it. Another
  // source of the destination is replaced.
  void toggleRoute(const InternalAudioEndpoint& source, const InternalAudioEndpoint& destination);
  const InternalRoute* route(const InternalAudioEndpoint& destination) const;
  // Every route whose destination has this kind and exactly this UID.
  void removeRoutes(std::string_view deviceUID, InternalAudioEndpoint::Kind kind);
  void removeRoutesToKind(InternalAudioEndpoint::Kind kind);
  void removeAllRoutes();
  // The table becomes exactly these routes. A list naming one destination
  // more than once (a hand-edited configuration) keeps the last of them and
  // logs the others.
  void replaceRoutes(const std::vector<InternalRoute>& routes);

  // Returns a token for removeObserver. Observers run after the store, on
  // the caller's thread.
  uint64_t addObserver(Observer observer);
  void removeObserver(uint64_t token);

 private:
  void assign(Routes routes);

  Routes routes_;
  LogSink log_;
  std::vector<std::pair<uint64_t, Observer>> observers_;
  uint64_t nextToken_ = 1;
};

}  // namespace ardvex::devices
