/*
 * Feeds the same typed text to three port parsers to show where they part, then checks how a typed
 * address is reduced to its bare host. Blank text gives 32102 from all three parsers. Text that is
 * no number in range gives none from two of them, and 32102 from the lenient one.
 */
#include "ArdvexApp/state/model/PortText.h"

#include <gtest/gtest.h>

#include "ArdvexApp/state/model/UrlAuthority.h"

namespace ardvex::app {
namespace {

constexpr std::optional<uint16_t> none = std::nullopt;

TEST(PortTextTest, ThreeForms) {
  struct Case {
    const char* text;
    std::optional<uint16_t> validated;
    // Not optional, so there is no way to report a bad port: "65536" comes back as 32102, yet "0"
    // parses and comes back as 0.
    uint16_t lenient;
    std::optional<uint16_t> row;
  };
  const Case cases[] = {
      {"", 32102, 32102, 32102},        {"   ", 32102, 32102, 32102},     {"0", none, 0, none},
      {"65536", none, 32102, none},     {"12a", none, 32102, none},       {"-5", none, 32102, none},
      {"+8000", 8000, 8000, 8000},      {"8000\n", 8000, 8000, 8000},     {"65535", 65535, 65535, 65535},
      {"+", none, 32102, none},         {"99999999999999999999", none, 32102, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseUDPListenPort(c.text), c.validated);
    EXPECT_EQ(effectiveUDPListenPort(c.text), c.lenient);
    EXPECT_EQ(parseUDPPort(c.text), c.row);
  }
}

TEST(PortTextTest, NormalizedHost) {
  // Scheme, user, port, path, brackets and outer spaces all fall away. An IPv4 address mapped into
  // IPv6 comes out dotted: in ffff:7f00:1 the last two groups are the bytes 7f 00 00 01, hence
  // 127.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"   ", ""},
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:32102", "10.0.0.5"},
      {" udp://10.0.0.5:32102 ", "10.0.0.5"},
      {"udp://user@studio.example:9/path", "studio.example"},
      {"udp://[fe80::1]:9", "fe80::1"},
      {"localhost:32102", "localhost"},  // a scheme without "//": no host
      {"studio.local", "studio.local"},
      {"a b:1", "a b"},  // no URL: cut at the colon
      {" fe80::1 ", "fe80::1"},  // an IPv6 literal is whole
      {"[fe80::1]:5000", "fe80::1"},
      {"[fe80::1]", "fe80::1"},
      // An address in the transport's spelling of it.
      {"0::ffff:10.0.0.5", "10.0.0.5"},
      {"[0:0:0:0:0:ffff:7f00:1]:32102", "127.0.0.1"},
      {"FE80:0::1", "fe80::1"},
  };
  for (const auto& [text, host] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalizedHost(text), host);
  }
}

}  // namespace
}  // namespace ardvex::app
