/*
 * Checks how address texts are parsed and classified. Parsing reduces a text to the address it
 * names, so different spellings of one address give the same canonical text, the same classes and
 * equality under sameAddress; IPv4 addresses written inside IPv6 texts become plain IPv4. Texts
 * that are not address literals, host names among them, give no address at all.
 */
#include "ArdvexCore/wire/EndpointAddress.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

// What each spelling is, judged on the address it names: the IPv4 forms
// inside IPv6 texts are their IPv4 address.
TEST(EndpointAddressTest, ClassifiesTheAddressNotItsSpelling) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a literal
    bool loopback = false;
    bool multicast = false;
    bool linkLocal = false;
    bool isPrivate = false;
    bool unspecified = false;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"0::ffff:127.0.0.1", "127.0.0.1", true},
      {"0:0:0:0:0:ffff:7f00:1", "127.0.0.1", true},
      {"::FFFF:7F00:0002", "127.0.0.2", true},
      {"::127.0.0.1", "127.0.0.1", true},  // IPv4-compatible
      {"[::ffff:127.0.0.1]", "127.0.0.1", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"::0:ffff:224.0.0.1", "224.0.0.1", false, true},
      {"239.255.255.250", "239.255.255.250", false, true},
      {"FF02::1", "ff02::1", false, true},
      {"::ffff:169.254.3.4", "169.254.3.4", false, false, true},
      {"fe80::1", "fe80::1", false, false, true},
      {"FEBF::1", "febf::1", false, false, true},
      {"fec0::1", "fec0::1"},
      {"::ffff:10.1.2.3", "10.1.2.3", false, false, false, true},
      {"172.31.255.1", "172.31.255.1", false, false, false, true},
      {"172.32.0.1", "172.32.0.1"},
      {"192.168.0.1", "192.168.0.1", false, false, false, true},
      {"fd00::5", "fd00::5", false, false, false, true},
      {"::", "::", false, false, false, false, true},
      {"0.0.0.0", "0.0.0.0", false, false, false, false, true},
      {"::0.0.0.2", "0.0.0.2", false, false, false, false, true},
      {"203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%eth0", nullptr},
      {"10.0.0.300", nullptr},
      {"10.1.2", nullptr},
      {" 10.0.0.1", nullptr},
      {"studio.local", nullptr},
      {"", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = EndpointAddress::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(address);
      // There is no address to query, so the class checks below are skipped.
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text(), c.canonical);
    EXPECT_EQ(address->isLoopback(), c.loopback);
    EXPECT_EQ(address->isMulticast(), c.multicast);
    EXPECT_EQ(address->isLinkLocal(), c.linkLocal);
    EXPECT_EQ(address->isPrivate(), c.isPrivate);
    EXPECT_EQ(address->isUnspecified(), c.unspecified);
  }
}

// The classes no network routes, and the IPv4 address a NAT64 address of
// the well-known prefix stands for (RFC 6052 §2.1: the last 32 bits).
TEST(EndpointAddressTest, ReservedSiteLocalAndNAT64Addresses) {
  struct Case {
    const char* text;
    bool reserved;
    bool siteLocal;
    const char* nat64;  // nullptr: none
  } cases[] = {
      {"240.0.0.1", true, false, nullptr},
      {"::ffff:240.0.0.1", true, false, nullptr},
      {"255.255.255.254", true, false, nullptr},
      {"239.255.255.255", false, false, nullptr},
      {"fec0::1", false, true, nullptr},
      {"FEFF::1", false, true, nullptr},
      {"febf::1", false, false, nullptr},
      {"fc00::1", false, false, nullptr},
      {"64:ff9b::7f00:1", false, false, "127.0.0.1"},
      {"64:ff9b::203.0.113.7", false, false, "203.0.113.7"},
      {"0064:FF9B:0:0:0:0:f000:1", false, false, "240.0.0.1"},
      {"64:ff9b:1::7f00:1", false, false, nullptr},
      {"64:ff9a::7f00:1", false, false, nullptr},
      {"64:ff9b::1:7f00:1", false, false, nullptr},
      {"127.0.0.1", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = EndpointAddress::parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->isReserved(), c.reserved);
    EXPECT_EQ(address->isSiteLocal(), c.siteLocal);
    const auto wrapped = address->nat64IPv4();
    EXPECT_EQ(wrapped.has_value(), c.nat64 != nullptr);
    if (wrapped && c.nat64) {
      EXPECT_EQ(wrapped->text(), c.nat64);
      EXPECT_EQ(*wrapped, *EndpointAddress::parse(c.nat64));
    }
  }
  EXPECT_TRUE(EndpointAddress::parse("64:ff9b::7f00:1")->nat64IPv4()->isLoopback());
}

TEST(EndpointAddressTest, TextsWithAnEmbeddedNulOrTooLongAreNoLiteral) {
  // The view is 9 characters long: the 8 of the address and the NUL. A parser that stopped at the
  // NUL would wrongly see a valid address.
  EXPECT_FALSE(EndpointAddress::parse(std::string_view("10.0.0.1\0", 9)));
  EXPECT_FALSE(EndpointAddress::parse(std::string(64, '1')));
}

TEST(EndpointAddressTest, SameAddressComparesWhatTheTextsName) {
  EXPECT_TRUE(sameAddress("10.0.0.5", "::ffff:10.0.0.5"));
  EXPECT_TRUE(sameAddress("FE80:0::1", "fe80::1"));
  // The first octet is the highest byte of the number: 10 << 24 | 5 = 0x0A000005.
  EXPECT_EQ(EndpointAddress::parse("::ffff:10.0.0.5")->ipv4(), 0x0A000005u);
  EXPECT_TRUE(EndpointAddress::parse("0:0:0:0:0:ffff:a00:5")->isIPv4());
  EXPECT_FALSE(sameAddress("10.0.0.5", "10.0.0.6"));
  // Equal texts are not enough; since neither is an address literal, there is no address to
  // compare.
  EXPECT_FALSE(sameAddress("studio", "studio"));
  EXPECT_FALSE(EndpointAddress::parse("::1")->isIPv4());
  EXPECT_TRUE(EndpointAddress::parse("255.255.255.255")->isBroadcast());
}

}  // namespace
}  // namespace ardvex::wire
