// Palettes and fonts, the bank list builder and the default text clean-up.

#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
#include "ArdvexApp/ui/controls/StrideValues.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

namespace ardvex::ui {
namespace {

// Channels run from 0 to 1. The tables fill this by position, so the order of the members matters.
struct Rgba {
  double r, g, b, a;
};

// Compares channel by channel because a stored channel is rounded to a step of 1/65535, about
// 0.000015. The 0.0001 allowed covers that rounding, yet a channel that is off by 0.001 still
// fails.
void expectColour(const QColor& colour, Rgba want) {
  // QColor keeps 16 bits a channel: far finer than the 0.001 of the table.
  EXPECT_NEAR(colour.redF(), want.r, 1e-4);
  EXPECT_NEAR(colour.greenF(), want.g, 1e-4);
  EXPECT_NEAR(colour.blueF(), want.b, 1e-4);
  EXPECT_NEAR(colour.alphaF(), want.a, 1e-4);
}

TEST(ViewPaletteTest, EntriesCarryTheirValuesAndAreMadeOnce) {
  struct Case {
    const char* name;
    // Holds the accessor itself, not its colour, so the loop can call it more than once and
    // compare the addresses of what comes back.
    const QColor& (*entry)();
    Rgba want;
  };
  const Case cases[] = {
      {"background", ViewPalette::background, {0.082, 0.09, 0.106, 1}},
      {"alternateRowBackground", ViewPalette::alternateRowBackground, {0.122, 0.129, 0.157, 0.74}},
      {"headerBand", ViewPalette::headerBand, {0.169, 0.18, 0.216, 1}},
      {"headerBandTranslucent", ViewPalette::headerBandTranslucent, {0.169, 0.18, 0.216, 0.62}},
      {"deepPanel", ViewPalette::deepPanel, {0.086, 0.091, 0.104, 0.92}},
      {"slateTranslucent", ViewPalette::slateTranslucent, {0.235, 0.274, 0.318, 0.54}},
      {"shadeDark", ViewPalette::shadeDark, {0.074, 0.079, 0.09, 0.84}},
      {"shadeMedium", ViewPalette::shadeMedium, {0.086, 0.092, 0.104, 0.88}},
      {"slateWash", ViewPalette::slateWash, {0.18, 0.188, 0.208, 0.34}},
      {"hairline", ViewPalette::hairline, {1, 1, 1, 0.12}},
      {"primaryText", ViewPalette::primaryText, {0.9, 0.906, 0.918, 1}},
      {"titleText", ViewPalette::titleText, {0.76, 0.82, 0.885, 1}},
      {"secondaryTitleText", ViewPalette::secondaryTitleText, {0.835, 0.85, 0.872, 1}},
      {"toolbarText", ViewPalette::toolbarText, {0.76, 0.78, 0.812, 1}},
      {"mutedText", ViewPalette::mutedText, {0.604, 0.627, 0.659, 1}},
      {"mutedTextTranslucent", ViewPalette::mutedTextTranslucent, {0.604, 0.627, 0.659, 0.78}},
      {"dimText", ViewPalette::dimText, {0.51, 0.532, 0.562, 0.72}},
      {"accent", ViewPalette::accent, {0.353, 0.663, 0.902, 1}},
      {"accentStroke", ViewPalette::accentStroke, {0.353, 0.663, 0.902, 0.92}},
      {"accentWash", ViewPalette::accentWash, {0.353, 0.663, 0.902, 0.115}},
      {"statusGreen", ViewPalette::statusGreen, {0.31, 0.722, 0.478, 1}},
      {"statusAmber", ViewPalette::statusAmber, {0.878, 0.635, 0.227, 1}},
      {"statusRed", ViewPalette::statusRed, {0.914, 0.22, 0.22, 1}},
      {"statusGray", ViewPalette::statusGray, {1, 1, 1, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectColour(c.entry(), c.want);
    // Compares addresses, not colours: an accessor that built a new colour for each call could
    // pass the value check above and still fail here.
    EXPECT_EQ(&c.entry(), &c.entry()) << "a second read must return the same object";
  }
}

TEST(WorkspacePaletteTest, EntriesCarryTheirValuesAndCardsMatchTheViews) {
  struct Case {
    const char* name;
    const QColor& (*entry)();
    Rgba want;
  };
  const Case cases[] = {
      {"windowBackground", WorkspacePalette::windowBackground, {0.082, 0.09, 0.106, 1}},
      {"chromeBackground", WorkspacePalette::chromeBackground, {0.122, 0.129, 0.157, 1}},
      {"raisedSurface", WorkspacePalette::raisedSurface, {0.169, 0.18, 0.216, 1}},
      {"hairline", WorkspacePalette::hairline, {1, 1, 1, 0.1}},
      {"primaryText", WorkspacePalette::primaryText, {0.9, 0.906, 0.918, 1}},
      {"secondaryText", WorkspacePalette::secondaryText, {0.604, 0.627, 0.659, 1}},
      {"accent", WorkspacePalette::accent, {0.353, 0.663, 0.902, 1}},
      {"accentSoft", WorkspacePalette::accentSoft, {0.353, 0.663, 0.902, 0.16}},
      {"danger", WorkspacePalette::danger, {0.867, 0.361, 0.361, 1}},
      {"cardFill", WorkspacePalette::cardFill, {0.122, 0.129, 0.157, 0.74}},
      {"cardOutline", WorkspacePalette::cardOutline, {1, 1, 1, 0.12}},
      {"sectionTitle", WorkspacePalette::sectionTitle, {0.76, 0.82, 0.885, 1}},
      {"rowLabel", WorkspacePalette::rowLabel, {0.835, 0.85, 0.872, 1}},
      {"formControlFill", FormControlPalette::fill, {1, 1, 1, 0.115}},
      {"formControlDisabledFill", FormControlPalette::disabledFill, {1, 1, 1, 0.055}},
      {"formControlActiveFill", FormControlPalette::activeFill, {0.082, 0.09, 0.102, 1}},
      {"formControlBorder", FormControlPalette::border, {1, 1, 1, 0.08}},
      {"formControlDisabledBorder", FormControlPalette::disabledBorder, {1, 1, 1, 0.04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectColour(c.entry(), c.want);
    EXPECT_EQ(&c.entry(), &c.entry());
  }
  // These four compare the stored channels exactly, which is stricter than the table. A card fill
  // with red at 0.12205 would pass the 0.0001 tolerance above but differ from the view's 0.122
  // here.
  EXPECT_EQ(WorkspacePalette::cardFill(), ViewPalette::alternateRowBackground());
  // The outline follows the view's hairline at alpha 0.12, not the workspace's own hairline, which
  // is at 0.1.
  EXPECT_EQ(WorkspacePalette::cardOutline(), ViewPalette::hairline());
  EXPECT_EQ(WorkspacePalette::sectionTitle(), ViewPalette::titleText());
  EXPECT_EQ(WorkspacePalette::rowLabel(), ViewPalette::secondaryTitleText());
}

TEST(ViewPaletteTest, ADesktopThemeChangeLeavesEveryEntryAlone) {
  // Copied by value on purpose: a reference would point at the palette's own entry, and comparing
  // that entry with itself after the theme change could not fail.
  const QColor before = ViewPalette::accent();
  const QColor windowBefore = WorkspacePalette::windowBackground();
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Highlight, Qt::red);
  // The application palette is shared by the whole process, so it is put back for the tests that
  // follow. A failed EXPECT does not leave the test, so the restoring line is still reached.
  const QPalette saved = QGuiApplication::palette();
  QGuiApplication::setPalette(light);
  EXPECT_EQ(ViewPalette::accent(), before);
  EXPECT_EQ(WorkspacePalette::windowBackground(), windowBefore);
  QGuiApplication::setPalette(saved);
}

TEST(ViewFontsTest, SizesAreLogicalPixelsAndEveryFontIsSemibold) {
  struct Case {
    const char* name;
    const QFont& (*entry)();
    // QFontInfo reports whole pixels, so a size of 12.5 can come back as 12 or 13, each 0.5 away.
    // The tolerance of 0.51 admits both and rejects 11 and 14.
    double pixels;
    bool fixedPitch;
  };
  const Case cases[] = {
      {"body", ViewFonts::body, 12.5, false},       {"title", ViewFonts::title, 13.5, false},
      {"monoSmall", ViewFonts::monoSmall, 10.5, true}, {"monoBody", ViewFonts::monoBody, 12.5, true},
      {"monoTitle", ViewFonts::monoTitle, 13.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QFont& font = c.entry();
    EXPECT_EQ(&font, &c.entry());
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    // A point of the layout is a logical pixel: the font's em is that many
    // pixels, whatever DPI the screen reports.
    EXPECT_NEAR(QFontInfo(font).pixelSize(), c.pixels, 0.51);
    // The mono fonts set columns of figures: every digit, sign and letter
    // takes one advance. They are the desktop's fixed font, whichever
    // family this machine's fontconfig names (Qt calls some of them, such
    // as Noto Sans Mono, not fixed-pitch), so the glyphs are measured.
    const QFontMetricsF metrics(font);
    // The digit 0 sets the reference advance. Digits alone would not tell the fonts apart, because
    // many proportional fonts give their figures equal widths; the narrow i and l against the wide
    // M and W do. The body and title fonts must show at least one different advance.
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('0'));
    bool oneAdvance = true;
    for (const QChar glyph : QStringLiteral("0123456789.,-+ ilmMW")) oneAdvance &= metrics.horizontalAdvance(glyph) == advance;
    EXPECT_EQ(oneAdvance, c.fixedPitch) << QFontInfo(font).family().toStdString();
  }
}

TEST(StrideValuesTest, ListsEachStepUpToTheBound) {
  struct Case {
    int from, through, by;
    std::vector<int> want;
  };
  // The bound is inclusive, and a negative step counts down to it: 10, 6, 2, and the next, -2, is
  // past 1. In the last row 2147483640 + 40 does not fit an int, and signed overflow is undefined,
  // so the end has to be recognised without making that sum in an int: only 7 remain to the bound.
  const Case cases[] = {
      {1, 10, 4, {1, 5, 9}},
      {1, 9, 4, {1, 5, 9}},  // the bound itself when a step lands on it
      {5, 4, 1, {}},
      {1, 1, 8, {1}},
      {10, 1, -4, {10, 6, 2}},
      {1, 128, 64, {1, 65}},
      {1, 10, 0, {}},  // a zero step would never end
      {0, 0, 0, {}},
      {2147483600, 2147483647, 40, {2147483600, 2147483640}},  // no overflow past the bound
  };
  for (const auto& c : cases) {
    // The rows have no names, so the arguments identify a failing one.
    SCOPED_TRACE(::testing::Message() << c.from << " through " << c.through << " by " << c.by);
    EXPECT_EQ(strideValues(c.from, c.through, c.by), c.want);
  }
}

TEST(FieldTextSanitizerTest, ComposesThenDropsControlCharacters) {
  struct Case {
    const char* name;
    QString input;
    QString want;
  };
  // Control characters are appended as single QChars because a NUL written inside a plain literal
  // would end the text there. The row with other scripts holds UTF-8 bytes between 0x80 and 0x9f,
  // the same numbers as the C1 range; they must survive, so the clean-up has to look at decoded
  // characters and not at bytes.
  const Case cases[] = {
      {"NUL, BEL and NEL go", QStringLiteral("a") + QChar(0) + "b" + QChar(7) + "c" + QChar(0x85) + "d", "abcd"},
      {"DEL and the C1 range go", QString("x") + QChar(0x7f) + QChar(0x80) + QChar(0x9f) + "y", "xy"},
      {"tab, line feed and return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"decomposed text is composed", QString("e") + QChar(0x301), QString(QChar(0xe9))},
      {"other scripts and emoji stay", QString::fromUtf8("Studio \xe2\x80\x93 \xf0\x9f\x8e\xa7 \xe6\x97\xa5"),
       QString::fromUtf8("Studio \xe2\x80\x93 \xf0\x9f\x8e\xa7 \xe6\x97\xa5")},
      {"empty stays empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeFieldText(c.input), c.want);
  }
}

}  // namespace
}  // namespace ardvex::ui
