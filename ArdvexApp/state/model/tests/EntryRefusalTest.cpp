/*
 * Runs one table of typed texts through the three connection checks, chosen by each row's field
 * name, and compares only whether a refusal came back. Rows for the name field also go through the
 * local-name check, so the two must agree on each name listed. A port beyond the range is then
 * compared in full, both texts of its refusal included.
 */
#include "ArdvexApp/state/model/EntryRefusal.h"

#include <gtest/gtest.h>

#include <string>

namespace ardvex::app {
namespace {

// Which texts each field refuses: the ones that could never work, and not
// the forms a user may type for a good value.
TEST(EntryRefusalTest, RefusesWhatCouldNeverWorkAndNothingElse) {
  // The DNS limits, 63 characters for a label and 253 for a name: three labels of 63, three dots
  // and 61 more make 253. Adding "b" to the name leaves its last label at 62, so that row breaks
  // the total alone.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const struct {
    const char* field;
    // A std::string and not a C string, so that the name with a NUL inside keeps all 8 of its
    // bytes.
    std::string text;
    bool refused;
  } cases[] = {
      {"port", "", false},         {"port", " 32102 ", false},   {"port", "1", false},
      {"port", "+8000", false},    {"port", "65535", false},     {"port", "0", true},
      {"port", "65536", true},     {"port", "70000", true},      {"port", "-1", true},
      {"port", "12a", true},
      {"host", "", false},         {"host", "192.0.2.7", false}, {"host", "[2001:db8::1]:5000", false},
      {"host", "fe80::1", false},  {"host", "studio-b.local.", false}, {"host", "10.0.0.5:32102", false},
      {"host", "udp://studio.example/", false}, {"host", "my_host", false}, {"host", name253, false},
      {"host", name253 + "b", true},    {"host", label63 + "a", true},   {"host", std::string(300, 'h'), true},
      {"host", "studio b.local", true}, {"host", "a..b", true},         {"host", "studio/b", true},
      {"name", "Studio B", false}, {"name", "Studio \u00c9", false}, {"name", "\u05e1\u05d8\u05d5\u05d3\u05d9\u05d5 2", false},
      {"name", "Studio\nB", true}, {"name", "Studio\rB", true},   {"name", "Studio\u2028B", true},
      {"name", "Studio\u2029B", true}, {"name", "Studio\u0085B", true}, {"name", "Studio\vB", true},
      {"name", "Studio\tB", true}, {"name", std::string("Studio\0B", 8), true}, {"name", "Studio\x7f", true},
      {"name", "Studio \u202eB", true}, {"name", "\u2066Studio", true}, {"name", "Studio\u200f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " \"" + c.text.substr(0, 40) + "\"");
    const std::string field = c.field;
    // Whatever is neither port nor host goes to the name check, so a mistyped field in a new row
    // would test the wrong function.
    const auto refusal = field == "port"   ? refusedConnectionPort(c.text)
                         : field == "host" ? refusedConnectionHost(c.text)
                                           : refusedConnectionName(c.text);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (field == "name") {
      EXPECT_EQ(refusedLocalName(c.text).has_value(), c.refused);
    }
  }
  EXPECT_EQ(refusedConnectionPort("70000"), (EntryRefusal{"UDP Port", "Invalid UDP Port."}));
}

}  // namespace
}  // namespace ardvex::app
