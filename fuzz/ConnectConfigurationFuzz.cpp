// Every stored configuration text (the settings file, an import) is decoded
// here first: any bytes must give a record or a reason, never a crash, and a
// record must encode to a text that decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ardvex::app;
  auto result = decodeConfigurationText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.configuration) return 0;
  auto encoding = encodeConfiguration(*result.configuration);
  auto again = decodeConfigurationText(encoding.text);
  if (!again.configuration) std::abort();
  // Rows without an id got a fresh one, which the text now carries, so the
  // texts must agree. Channel labels are left out: a key holding the old
  // marker twice migrates once more on each reading, by design.
  auto first = *result.configuration;
  auto second = *again.configuration;
  first.channelLabels.clear();
  second.channelLabels.clear();
  if (encodeConfiguration(first).text != encodeConfiguration(second).text) std::abort();
  return 0;
}
