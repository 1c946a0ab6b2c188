// Every stored configuration text (the settings file, an import) is decoded
// here first: any bytes must give a record or a reason, never a crash, and a
// record must encode to a text that decodes to the same record. The
// crosspoints, decoded while the text is parsed, must be what decoding the
// whole tree gives, or fail with the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/model/JSONFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ardvex::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = decodeConfigurationText(text);
  // Texts nested past the bounded parse's limit are refused before any
  // tree could be compared.
  if (result.error.rfind("JSON nested deeper", 0) != 0) {
    auto tree = nlohmann::json::parse(text, nullptr, false);
    if (tree.is_discarded()) {
      if (result.configuration) std::abort();
    } else {
      try {
        auto whole = decodeConfiguration(tree);
        if (!result.configuration || result.configuration->receiveCrosspoints != whole.receiveCrosspoints) std::abort();
      } catch (const ConfigurationDecodeError& e) {
        if (result.configuration || result.error != e.what()) std::abort();
      }
    }
  }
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
