/*
 * Checks the text keys that identify an endpoint by host and port. Building a key normalises the
 * host, trimming horizontal space and removing an IPv4-mapped prefix, and puts brackets round a
 * host that contains a colon. Parsing reverses this and normalises again. The work is textual:
 * letter case is kept and names are not resolved.
 */
#include "ArdvexCore/wire/EndpointKeyFormat.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

using EndpointKeyFormat::HostAndPort;

TEST(EndpointKeyFormatTest, BuildsKeys) {
  // Brackets appear when the host still has a colon after normalising, and are not doubled if
  // already there. Removing the prefix does not check what follows, so the bare "::ffff:" leaves
  // an empty host.
  struct Case {
    std::string host;
    uint16_t port;
    std::string key;
  } cases[] = {
      {" 10.0.0.5\t", 32102, "10.0.0.5:32102"},
      {"::ffff:10.0.0.5", 80, "10.0.0.5:80"},
      {"::FFFF:10.0.0.5", 80, "10.0.0.5:80"},
      {"fe80::1", 5000, "[fe80::1]:5000"},
      {"[fe80::1]", 5000, "[fe80::1]:5000"},
      {"fe80::1%en0", 32102, "[fe80::1%en0]:32102"},
      {"Studio-B.Local", 9, "Studio-B.Local:9"},
      // U+00A0 no-break space and U+3000 ideographic space are horizontal space.
      {"\xC2\xA0host\xE3\x80\x80", 1, "host:1"},
      // A line break is not horizontal space and stays.
      {"host\n", 1, "host\n:1"},
      {"::ffff:", 7, ":7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(EndpointKeyFormat::endpointKey(c.host, c.port), c.key);
  }
}

TEST(EndpointKeyFormatTest, NormalisesOnlyWhiteSpaceAndMappedPrefix) {
  EXPECT_EQ(EndpointKeyFormat::normalizedHost(" \t::fFfF:192.168.1.20 "), "192.168.1.20");
  EXPECT_EQ(EndpointKeyFormat::normalizedHost("FE80::ABCD"), "FE80::ABCD");
  EXPECT_EQ(EndpointKeyFormat::normalizedHost("  "), "");
  // A malformed UTF-8 byte is not space and stops the trim.
  EXPECT_EQ(EndpointKeyFormat::normalizedHost(" \xC2"), "\xC2");
}

TEST(EndpointKeyFormatTest, ParsesKeys) {
  // The port must be 1 to 65535 in decimal digits. A plus sign and leading zeros are accepted,
  // while a minus sign is refused even before 0, and a 20-digit number must be refused rather than
  // wrap. A host with colons needs brackets, since "::1:9" does not show where the port begins. An
  // empty host passes as "[]:5" but not as ":9".
  struct Case {
    std::string key;
    std::optional<HostAndPort> expected;
  } cases[] = {
      {"[::1]:9", HostAndPort{"::1", 9}},
      {"[::1]9", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"::1:9", std::nullopt},
      {":9", std::nullopt},
      {"host:+80", HostAndPort{"host", 80}},
      {"host:65535", HostAndPort{"host", 65535}},
      {"host:65536", std::nullopt},
      {"host:8a", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:-0", std::nullopt},
      {"host:+", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:80 ", std::nullopt},
      {"host:0080", HostAndPort{"host", 80}},
      {"host:99999999999999999999", std::nullopt},
      {"[]:5", HostAndPort{"", 5}},
      {" 10.0.0.5:7", HostAndPort{"10.0.0.5", 7}},
      {"[::ffff:10.0.0.5]:80", HostAndPort{"10.0.0.5", 80}},
      {"Host.Example:443", HostAndPort{"Host.Example", 443}},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EndpointKeyFormat::parseEndpointKey(c.key), c.expected);
  }
}

TEST(EndpointKeyFormatTest, KeysSurviveARoundTrip) {
  // These hosts are non-empty once normalised; a key with nothing before its colon would not parse
  // back.
  const std::string hosts[] = {"10.0.0.5", "::ffff:10.0.0.5", "fe80::1%en0", "2001:DB8::7", "Mixer.local", " padded "};
  const uint16_t ports[] = {1, 32102, 65535};
  for (const auto& host : hosts) {
    for (uint16_t port : ports) {
      SCOPED_TRACE(host + " " + std::to_string(port));
      const auto parsed = EndpointKeyFormat::parseEndpointKey(EndpointKeyFormat::endpointKey(host, port));
      ASSERT_TRUE(parsed);
      // What survives is the normalised host, not the original text: " padded " comes back as
      // "padded".
      EXPECT_EQ(parsed->host, EndpointKeyFormat::normalizedHost(host));
      EXPECT_EQ(parsed->port, port);
    }
  }
}

}  // namespace
}  // namespace ardvex::wire
