/*
 * Checks the plain functions that fill the popups of the connection panels with values and titles,
 * and the one that picks a row's title. No widget is created; each test calls a function and
 * compares what it returns. Popups carry a double per choice, so the mode tests go both ways
 * between that number and the enum. The buffer tests pin down list sizes and positions, as a
 * current value outside the fixed list is inserted in its sorted place.
 */
#include "ArdvexApp/ui/panels/ConnectionPanelOptions.h"

#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ConnectionRowTitle.h"

namespace ardvex::ui {
namespace {

using app::TransmitStreamMode;

TEST(ConnectionPanelOptionsTest, ModeForPopupValueRoundsHalvesAwayFromZero) {
  const struct {
    double value;
    std::optional<TransmitStreamMode> mode;
  } cases[] = {
      {1.4, TransmitStreamMode::voice},
      {0.5, TransmitStreamMode::voice},
      {0.49, TransmitStreamMode::audio},
      {2.5, TransmitStreamMode::pcm24},
      {-0.6, std::nullopt},
      {-0.4, TransmitStreamMode::audio},
      // The fifth choice of a PCM Float32 row.
      {3.5, TransmitStreamMode::pcmFloat32},
      {4.0, TransmitStreamMode::pcmFloat32},
      {4.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(transmitModeForPopupValue(c.value), c.mode);
  }
}

TEST(ConnectionPanelOptionsTest, FloatRowGetsItsOwnFifthChoiceOthersFour) {
  const auto four = transmitModeOptions(TransmitStreamMode::voice);
  ASSERT_EQ(four.size(), 4u);
  const char* titles[] = {"Audio", "Voice", "PCM 16", "PCM 24"};
  for (size_t i = 0; i < four.size(); ++i) {
    EXPECT_EQ(four[i].value, static_cast<double>(i));
    EXPECT_EQ(four[i].title, QString::fromUtf8(titles[i]));
  }
  const auto five = transmitModeOptions(TransmitStreamMode::pcmFloat32);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[4].value, 4.0);
  EXPECT_EQ(five[4].title, QStringLiteral("PCM Float32"));
  EXPECT_EQ(transmitModePopupValue(TransmitStreamMode::pcmFloat32), 4.0);
  EXPECT_EQ(transmitModeForPopupValue(transmitModePopupValue(TransmitStreamMode::pcm16)), TransmitStreamMode::pcm16);
}

TEST(ConnectionPanelOptionsTest, LatencyTitles) {
  const auto options = packetLatencyOptions();
  ASSERT_EQ(options.size(), 4u);
  const char* titles[] = {"2.5 ms", "5 ms", "10 ms", "20 ms"};
  for (size_t i = 0; i < options.size(); ++i) EXPECT_EQ(options[i].title, QString::fromUtf8(titles[i]));
  EXPECT_EQ(options[0].value, 2.5);
}

TEST(ConnectionPanelOptionsTest, BufferListOnAndOffTheAllowedValues) {
  // 80 is on the list, so 3003 is the 3002 fixed values plus Auto, which has the value -1 and sits
  // at index 0.
  const auto on = receiveBufferOptions(80);
  ASSERT_EQ(on->size(), 3003u);
  EXPECT_EQ((*on)[0].value, -1);
  EXPECT_EQ((*on)[0].title, QStringLiteral("Auto"));
  EXPECT_EQ((*on)[1].title, QStringLiteral("5 ms"));
  EXPECT_EQ((*on)[6].title, QStringLiteral("80 ms"));
  EXPECT_EQ((*on)[7].title, QStringLiteral("100 ms"));
  EXPECT_EQ(on->back().title, QStringLiteral("60.00 sec"));
  // Rows on the allowed list share one list.
  EXPECT_EQ(receiveBufferOptions(80.004).get(), on.get());

  const struct {
    double current;
    size_t count;
    size_t at;  // index of the inserted value among the values (without Auto)
    const char* title;
  } cases[] = {
      {85, 3003, 6, "85 ms"},
      {999.6, 3003, 51, "1000 ms"},
      {60001, 3003, 3002, "60.00 sec"},
      {2.5, 3003, 0, "3 ms"},
  };
  // Each current value here is off the list, so there are 3003 values even without Auto; 85 lands
  // at 6, between 80 and 100. The unit follows the unrounded value: 999.6 is below 1000 and reads
  // 1000 ms, while 1000 itself reads 1.00 sec.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    const std::vector<double> values = receiveBufferOptionValues(c.current);
    ASSERT_EQ(values.size(), c.count);
    EXPECT_EQ(values[c.at], c.current);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    const auto options = receiveBufferOptions(c.current);
    EXPECT_EQ((*options)[c.at + 1].title, QString::fromUtf8(c.title));
  }
  // A difference of 0.004 still counts as being on the list, so nothing is inserted.
  EXPECT_EQ(receiveBufferOptionValues(80.004).size(), 3002u);
  EXPECT_EQ(receiveBufferTitle(1500), QStringLiteral("1.50 sec"));
  EXPECT_EQ(receiveBufferTitle(1000), QStringLiteral("1.00 sec"));
}

TEST(ConnectionPanelOptionsTest, RowTitle) {
  const struct {
    const char* name;
    const char* host;
    const char* title;
    bool placeholder;
  } cases[] = {
      {"  Studio B \n", "10.0.0.9", "Studio B", false},
      {"  ", "10.0.0.2", "10.0.0.2", false},
      {"", " //bridge.example ", "bridge.example", false},
      {"", "udp://peer.example:9000", "peer.example", false},
      {"", "[::1]", "[::1]", false},
      {"", "", "Ardvex Name", true},
      {"\t", " ", "Ardvex Name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.host);
    app::ArdvexConnection row;
    row.name = c.name;
    row.host = c.host;
    const ConnectionRowTitle title = connectionRowTitle(row);
    EXPECT_EQ(title.title, QString::fromUtf8(c.title));
    EXPECT_EQ(title.isPlaceholder, c.placeholder);
  }
}

}  // namespace
}  // namespace ardvex::ui
