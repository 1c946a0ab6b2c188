// The column model, the stored layout and the row title: pure tables.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ArdvexApp/ui/connections/ConnectionColumnLayout.h"
#include "ArdvexApp/ui/controls/ConnectionRowTitle.h"
#include "platform/settings/FakeSettingsStore.h"

namespace ardvex::ui {
namespace {

using C = ConnectionColumn;

// Every character 7 wide: fit widths independent of fonts.
double fixedAdvance(const QString& text) { return 7.0 * text.size(); }

// The optional is dereferenced unchecked, so each name given here must be an exact raw value.
ColumnOrder parse(std::initializer_list<const char*> names) {
  ColumnOrder order;
  for (const char* n : names) order.push_back(*connectionColumnFromRawValue(QString::fromLatin1(n)));
  return order;
}

// What an empty list is filled up to, and so the sequence in which missing columns are added. It
// is spelt out by hand to catch a change in the code under test, and kept apart from
// defaultColumnOrder(), the answer when nothing usable is stored.
const ColumnOrder kCaseDerived = parse({"name", "enabled", "udpMatch", "host", "port", "password", "encoderBitRate",
                                        "encryption", "status", "latency", "audioLatency", "tx", "rx", "lost", "jitter"});

// The raw values are the names used in the stored layout, so each must lead back to its own
// column. Matching is case-sensitive: "Name" is not "name".
TEST(ConnectionColumnTest, RawValuesAreExactAndRoundTrip) {
  for (C c : allConnectionColumns()) EXPECT_EQ(connectionColumnFromRawValue(rawValue(c)), c);
  EXPECT_FALSE(connectionColumnFromRawValue(QStringLiteral("Name")));
  EXPECT_FALSE(connectionColumnFromRawValue(QStringLiteral("")));
}

// Normalising keeps the first occurrence of a column and adds those that are missing. From name,
// name, port the second name goes, and the others follow port in the sequence of kCaseDerived. Two
// columns have an anchor instead: a missing udpMatch goes after enabled, and a missing
// encoderBitRate after password.
TEST(ConnectionColumnTest, NormalizationTable) {
  ColumnOrder withoutUdp = defaultColumnOrder();
  std::erase(withoutUdp, C::udpMatch);
  ColumnOrder withoutBitRate = defaultColumnOrder();
  std::erase(withoutBitRate, C::encoderBitRate);
  // Both the switch and its anchor are taken out, to see what happens when the anchor itself has
  // to be added first.
  ColumnOrder withoutEnabled = defaultColumnOrder();
  std::erase(withoutEnabled, C::enabled);
  std::erase(withoutEnabled, C::udpMatch);
  struct Case {
    const char* what;
    ColumnOrder in;
    ColumnOrder out;
  };
  const Case cases[] = {
      {"repeats dropped", parse({"name", "name", "port"}),
       parse({"name", "port", "enabled", "udpMatch", "host", "password", "encoderBitRate", "encryption", "status",
              "latency", "audioLatency", "tx", "rx", "lost", "jitter"})},
      {"empty", {}, kCaseDerived},
      {"default is fixed", defaultColumnOrder(), defaultColumnOrder()},
      {"udp after enabled", withoutUdp, defaultColumnOrder()},
      {"bitrate after password", withoutBitRate, defaultColumnOrder()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalizeColumnOrder(c.in), c.out);
  }
  // Without Enabled, it is appended and the switch lands right after it.
  const ColumnOrder appended = normalizeColumnOrder(withoutEnabled);
  // Asserted and not merely expected, since the next line indexes from the end.
  ASSERT_EQ(appended.size(), kConnectionColumnCount);
  EXPECT_EQ(appended[appended.size() - 2], C::enabled);
  EXPECT_EQ(appended.back(), C::udpMatch);
}

// Two fallbacks are told apart. A value of the wrong shape, be it an object or a list with a
// number in it, is dropped whole for the default order. A proper list of strings is normalised, so
// one with only unknown names counts as an empty list and gives kCaseDerived.
TEST(ConnectionColumnTest, LoadOrderTable) {
  ColumnOrder withoutUdp = defaultColumnOrder();
  std::erase(withoutUdp, C::udpMatch);
  nlohmann::json storedWithoutUdp = nlohmann::json::array();
  for (C c : withoutUdp) storedWithoutUdp.push_back(rawValue(c).toStdString());
  struct Case {
    const char* what;
    std::optional<nlohmann::json> stored;
    ColumnOrder expected;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, defaultColumnOrder()},
      {"wrong container", nlohmann::json{{"name", 1}}, defaultColumnOrder()},
      {"a number among strings", nlohmann::json::array({"port", 3, "name"}), defaultColumnOrder()},
      {"only an unknown name", nlohmann::json::array({"bogus"}), kCaseDerived},
      {"empty array", nlohmann::json::array(), kCaseDerived},
      {"wrong case dropped", nlohmann::json::array({"Name", "port"}), normalizeColumnOrder({C::port})},
      {"anchored insert", storedWithoutUdp, defaultColumnOrder()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeSettingsStore store;
    // With nothing stored the key stays absent, so that case differs from an empty array.
    if (c.stored) store.setValue(kColumnOrderKey, *c.stored);
    EXPECT_EQ(loadColumnOrder(store), c.expected);
    // Loads never write back.
    EXPECT_EQ(store.jsonValue(kColumnOrderKey), c.stored);
  }
}

// Both of a header's margins, beside its title.
constexpr double kMargins = 2 * kHeaderTitleMargin;

TEST(ConnectionColumnTest, LoadWidthsTable) {
  // Six characters at 7 each make 42. The assertion below pins this, because the "below fit" case
  // depends on a stored 20 being less than it.
  const double nameFit = headerFitWidth(C::name, fixedAdvance);  // "Ardvex": 42 + both margins
  ASSERT_EQ(nameFit, 42 + kMargins);
  struct Case {
    const char* what;
    std::optional<nlohmann::json> stored;
    const char* key;
    double expected;
  };
  const Case cases[] = {
      {"nothing stored: base", std::nullopt, "name", columnBaseWidth(C::name)},
      {"below fit: fit", nlohmann::json{{"name", 20}}, "name", nameFit},
      {"no maximum", nlohmann::json{{"name", 400}}, "name", 400},
      {"wrong-case key ignored", nlohmann::json{{"Name", 400}}, "name", columnBaseWidth(C::name)},
      {"string value ignored", nlohmann::json{{"name", "400"}}, "name", columnBaseWidth(C::name)},
      {"array container ignored", nlohmann::json::array({400}), "name", columnBaseWidth(C::name)},
      // The widths a user stored (the earlier defaults among them) stand.
      {"stored above base", nlohmann::json{{"name", 170}}, "name", 170},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeSettingsStore store;
    if (c.stored) store.setValue(kColumnWidthsKey, *c.stored);
    const ColumnWidths widths = loadColumnWidths(store, fixedAdvance);
    // Every column gets a width, whatever was stored, so callers can use at() without a check.
    EXPECT_EQ(widths.size(), kConnectionColumnCount);
    EXPECT_EQ(widths.at(QString::fromLatin1(c.key)), c.expected);
  }
  // A font wide enough that "Encryption" outgrows its base: the fit wins.
  const auto wide = [](const QString& text) { return 10.0 * text.size(); };
  // "Encryption" has ten characters, 100 wide at 10 each. Nothing is stored here, so the fit
  // overrides the base itself and not just a saved width.
  EXPECT_EQ(loadColumnWidths(platform::FakeSettingsStore(), wide).at(QStringLiteral("encryption")), 100 + kMargins);
}

// A title narrower than its one line breaks between words, into as few
// lines as fit within the margins; a sign alone stays with its word; the
// least width holds the longest piece.
TEST(ConnectionColumnTest, HeaderTitlesWrapBetweenWords) {
  struct Case {
    C column;
    double width;
    QStringList lines;
  };
  // "Ardvex Ping" is 11 characters, 77 wide, and just fits at margins plus 77. One less and "Ping"
  // moves down beside "(ms)", the two taking 63. At the least width of 42 those two no longer
  // share a line, which makes three. "Enabled" at 10 stays whole, as a word is not broken even
  // when it does not fit.
  const Case cases[] = {
      {C::latency, 200, {QStringLiteral("Ardvex Ping (ms)")}},
      {C::latency, kMargins + 7 * 11, {QStringLiteral("Ardvex Ping"), QStringLiteral("(ms)")}},
      {C::latency, kMargins + 7 * 11 - 1, {QStringLiteral("Ardvex"), QStringLiteral("Ping (ms)")}},
      {C::latency, headerFitWidth(C::latency, fixedAdvance),
       {QStringLiteral("Ardvex"), QStringLiteral("Ping"), QStringLiteral("(ms)")}},
      {C::lost, headerFitWidth(C::lost, fixedAdvance), {QStringLiteral("% Lost")}},
      {C::enabled, 10, {QStringLiteral("Enabled")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rawValue(c.column).toStdString() + " at " + std::to_string(c.width));
    EXPECT_EQ(headerTitleLines(c.column, c.width, fixedAdvance), c.lines);
  }
  // Both titles come to six characters for different reasons: "Ardvex" is the longest word of its
  // title, while "% Lost" counts as one piece because the sign is not split off.
  EXPECT_EQ(headerFitWidth(C::latency, fixedAdvance), kMargins + 7 * 6);  // "Ardvex"
  EXPECT_EQ(headerFitWidth(C::lost, fixedAdvance), kMargins + 7 * 6);     // "% Lost"
}

// Port is raised from 10 to its fit, four characters or 28 plus the margins, and the unknown key
// is not written. Name was not in the map, so it is not stored either and loads at its base width.
TEST(ConnectionColumnTest, SaveWidthsKeepsKnownKeysAtFitAndForgetsTheRest) {
  platform::FakeSettingsStore store;
  saveColumnWidths(store, {{QStringLiteral("port"), 10}, {QStringLiteral("bogus"), 5}}, fixedAdvance);
  EXPECT_EQ(*store.jsonValue(kColumnWidthsKey), (nlohmann::json{{"port", headerFitWidth(C::port, fixedAdvance)}}));
  const ColumnWidths loaded = loadColumnWidths(store, fixedAdvance);
  EXPECT_EQ(loaded.at(QStringLiteral("name")), columnBaseWidth(C::name));
  EXPECT_EQ(loaded.at(QStringLiteral("port")), 28 + kMargins);
}

// The repeated port is reduced to one and the other columns are added before writing, so the store
// holds a complete order that loads back unchanged.
TEST(ConnectionColumnTest, SaveOrderNormalises) {
  platform::FakeSettingsStore store;
  saveColumnOrder(store, {C::port, C::port});
  const nlohmann::json stored = *store.jsonValue(kColumnOrderKey);
  ASSERT_EQ(stored.size(), kConnectionColumnCount);
  EXPECT_EQ(stored[0], "port");
  EXPECT_EQ(loadColumnOrder(store), normalizeColumnOrder({C::port}));
}

// The value 100.5 is exact in binary, so the case tests the rounding rule and not a representation
// error. A stored 1 is lifted to the fit of 42 plus the margins.
TEST(ConnectionColumnTest, EffectiveWidthRoundsHalfAwayAndFloorsAtFit) {
  struct Case {
    std::optional<double> stored;
    double expected;
  };
  // A saved base (exact, seldom whole) comes back as it was, never rounded
  // below what the cells need.
  const Case cases[] = {{100.5, 101},
                        {100.4, 100},
                        {std::nullopt, columnBaseWidth(C::name)},
                        {columnBaseWidth(C::name), columnBaseWidth(C::name)},
                        {1, 42 + kMargins}};
  for (const Case& c : cases) {
    // The -1 only labels the case with nothing stored; it is not fed to the function.
    SCOPED_TRACE(c.stored.value_or(-1));
    ColumnWidths widths;
    if (c.stored) widths[QStringLiteral("name")] = *c.stored;
    EXPECT_EQ(effectiveColumnWidth(C::name, widths, fixedAdvance), c.expected);
  }
}

// The position in the list and the value agree, as entry 3 shows with value 3 for 128 kbps. The
// size is asserted first because entry 15 is read below.
TEST(ConnectionColumnTest, BitRateOptions) {
  const auto options = encoderBitRatePopupOptions();
  ASSERT_EQ(options.size(), 16u);
  EXPECT_EQ(options[0].title, "Default");
  EXPECT_EQ(options[3].title, "128 kbps");
  EXPECT_EQ(options[3].value, 3);
  EXPECT_EQ(options[15].title, "512 kbps");
}

TEST(ConnectionColumnTest, RowTitleTable) {
  struct Case {
    const char* name;
    const char* host;
    const char* title;
    bool placeholder;
  };
  const Case cases[] = {
      {"  Studio B ", "10.0.0.2", "Studio B", false},
      {"  ", "10.0.0.2", "10.0.0.2", false},
      {"", "[::1]", "[::1]", false},
      {"", "//peer.example", "peer.example", false},
      {"", "udp://peer.example:5000", "peer.example", false},
      {"", " \n", "Ardvex Name", true},
      {"", "", "Ardvex Name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.host);
    app::ArdvexConnection row;
    row.name = c.name;
    row.host = c.host;
    const ConnectionRowTitle title = connectionRowTitle(row);
    EXPECT_EQ(title.title.toStdString(), c.title);
    EXPECT_EQ(title.isPlaceholder, c.placeholder);
  }
}

// Looks just for the phrase that speaks of computers, so the rest of each tooltip can be reworded
// without touching the test.
TEST(ConnectionColumnTest, TooltipsNameNoPlatform) {
  EXPECT_TRUE(columnHeaderTooltip(C::password).contains(QStringLiteral("both computers")));
  EXPECT_TRUE(columnHeaderTooltip(C::encryption).contains(QStringLiteral("two computers")));
}

}  // namespace
}  // namespace ardvex::ui
