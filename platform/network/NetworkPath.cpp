/*
 * Turns path statuses and interface types into fixed texts through switches without a default, so
 * a compiler can warn when a new enumerator lacks its case; a value outside the enumerators falls
 * through to "unsatisfied" or "other".
 */
#include "platform/network/NetworkPath.h"

namespace ardvex::platform {

std::string_view statusText(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied:
      return "satisfied";
    case NetworkPathStatus::unsatisfied:
      return "unsatisfied";
    case NetworkPathStatus::requiresConnection:
      return "requiresConnection";
  }
  return "unsatisfied";
}

std::string_view interfaceTypeText(NetworkInterfaceType type) {
  switch (type) {
    case NetworkInterfaceType::wifi:
      return "wifi";
    case NetworkInterfaceType::wiredEthernet:
      return "wiredEthernet";
    case NetworkInterfaceType::cellular:
      return "cellular";
    case NetworkInterfaceType::loopback:
      return "loopback";
    case NetworkInterfaceType::other:
      return "other";
  }
  return "other";
}

}  // namespace ardvex::platform
