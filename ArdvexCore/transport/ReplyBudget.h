#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ardvex::transport {

// The replies the receive thread sends on a datagram's say-so alone (probe
// echoes, latency-probe responses), rationed per second so that spoofed
// sources cannot aim them at a third party: at most perSource replies per
// source (address and port) and, when asked, at most perAddress per address
// whatever the port.
//
// Fixed tables of one-second windows, made once, so rationing allocates
// nothing. Windows are found by a hash of the key; two keys that share a
// hash share a budget, which only ever means fewer replies. With every
// window of a table busy in the current second, nothing more is answered
// until one expires.
//
// Not synchronised: the receive thread owns it.
class ReplyBudget {
 public:
  ReplyBudget(int perSource, int perAddress, size_t sourceWindows, size_t addressWindows);

  // True, and the reply counted, when a reply to `sourceKey` (an endpoint
  // key, "host:port") may go out at nowSeconds; `perAddressToo` also draws on
  // the budget of its host.
  bool claim(std::string_view sourceKey, bool perAddressToo, double nowSeconds);
  void clear();

 private:
  struct Window {
    bool used = false;
    uint64_t hash = 0;
    double startedAt = 0;
    int count = 0;
  };
  static Window* window(std::vector<Window>& table, std::string_view key, double nowSeconds);

  int perSource_;
  int perAddress_;
  std::vector<Window> sources_;
  std::vector<Window> addresses_;
};

}  // namespace ardvex::transport
