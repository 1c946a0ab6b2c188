#include "ArdvexApp/state/matching/codec/ServiceText.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

TEST(ServiceTextTest, ServiceTextsBecomeOneBoundedLine) {
  EXPECT_EQ(ServiceText::reason("bad\r\nname\there\x1b[31m\x7f"), "bad  name here[31m");
  // A right-to-left override or a line separator would turn or split the
  // log line the text ends up in.
  EXPECT_EQ(ServiceText::reason("evil\u202Etxt.exe\u2028second line"), "eviltxt.exe second line");
  EXPECT_EQ(ServiceText::reason(std::string(300, 'x')), std::string(200, 'x'));
  // 200 characters, not bytes.
  std::string greek;
  for (int i = 0; i < 250; ++i) greek += "σ";
  EXPECT_EQ(ServiceText::reason(greek).size(), 400u);

  EXPECT_EQ(ServiceText::body("short\nbody"), "short body");
  EXPECT_EQ(ServiceText::body(std::string(600, 'b')), std::string(512, 'b') + "…");
  // The cut never splits a character: 511 ASCII then a two-byte one.
  const std::string straddling = std::string(511, 'a') + "σσ";
  EXPECT_EQ(ServiceText::body(straddling), std::string(511, 'a') + "…");
}

}  // namespace
}  // namespace ardvex::app
