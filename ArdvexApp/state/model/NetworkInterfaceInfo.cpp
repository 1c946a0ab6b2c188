/*
 * Builds the one-line text that describes a network interface.
 */
#include "ArdvexApp/state/model/NetworkInterfaceInfo.h"

#include "platform/text/TextNormalization.h"

namespace ardvex::app {

std::string NetworkInterfaceInfo::displayName() const {
  constexpr std::string_view kSeparator = " \u00B7 ";
  std::string label;
  if (serviceName && !serviceName->empty()) {
    label = *serviceName;
  } else if (hardwareName && !hardwareName->empty()) {
    label = *hardwareName;
  } else {
    // Without a type either, the name serves as label and appears twice: "en0 · en0 · " and the
    // address.
    label = interfaceTypeName ? *interfaceTypeName : name;
  }
  std::string text = label;
  // A label "Home Wi-Fi" already contains the type "wi-fi", so it is not added again.
  if (interfaceTypeName &&
      platform::lowercased(label).find(platform::lowercased(*interfaceTypeName)) == std::string::npos) {
    text += kSeparator;
    text += *interfaceTypeName;
  }
  text += kSeparator;
  text += name;
  text += kSeparator;
  text += address;
  return text;
}

}  // namespace ardvex::app
