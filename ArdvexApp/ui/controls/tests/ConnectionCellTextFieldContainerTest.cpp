// The text cell: the clean-up of what is pasted, the keys that end or move
// an edit, the focus changes that must not commit (another window, a
// popup), a disabled cell, and its chrome over the six flags.

#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ArdvexNativeTextField.h"
#include "ArdvexApp/ui/controls/TextCellChrome.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::shownHost;

// A cell in a shown window beside a second line edit, with every callback
// recorded in order.
class TextCellTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpWith(ArdvexNativeTextField{}); }

  // Takes the configuration by value because it overwrites the binding and the callbacks with
  // recording ones. They all write to one list, so a test checks the order between different
  // callbacks and not just their number.
  void SetUpWith(ArdvexNativeTextField config) {
    host = shownHost();
    other = new QLineEdit(host.get());
    other->setGeometry(10, 60, 120, 24);
    config.text = {[this] { return bound; }, [this](const QString& text) { bound = text; }};
    config.onTextChanged = [this] { events.push_back("changed"); };
    config.onActivate = [this] { events.push_back("activate"); };
    config.onFocusChanged = [this](bool focused) { events.push_back(focused ? "focus" : "blur"); };
    config.onCommit = [this] { events.push_back("commit"); };
    // The host is the cell's parent and deletes it, so the unique_ptr gives up its ownership here.
    // Keeping both owners could delete the cell twice.
    cell = config.make(host.get()).release();
    cell->setGeometry(10, 10, 160, 24);
    cell->onMoveSelection = [this](int step) { events.push_back(step < 0 ? "up" : "down"); };
    cell->onTabRequest = [this](int step) { events.push_back(step < 0 ? "backtab" : "tab"); };
    other->show();
    cell->show();
  }

  // Starts the edit with a real click and then clears the list, so a test sees only the events
  // that follow. Its ASSERT leaves this helper, not the calling test.
  void startEditing() {
    QTest::mouseClick(&cell->field(), Qt::LeftButton);
    ASSERT_TRUE(cell->isFocused());
    events.clear();
  }

  // Goes through the clipboard and Ctrl+V so the text arrives as a user's edit; setText would
  // bypass that path. The previous clipboard content is lost.
  void paste(const QString& text) {
    QApplication::clipboard()->setText(text);
    QTest::keyClick(&cell->field(), Qt::Key_V, Qt::ControlModifier);
  }

  std::unique_ptr<QWidget> host;
  QLineEdit* other = nullptr;
  ConnectionCellTextFieldContainer* cell = nullptr;
  QString bound;
  std::vector<std::string> events;
};

TEST_F(TextCellTest, PastedControlCharactersGoAtOnceAndTheCaretEndsAtTheEnd) {
  startEditing();
  cell->field().setText("xy");
  cell->field().setCursorPosition(1);
  // The paste goes in after the x. Cleaning drops the three control characters and keeps the tab,
  // so five characters remain and the text is 7 long. An ordinary paste would leave the caret at
  // 6, before the y; the cleaned one leaves it at 7. The single event also shows that the setText
  // above reported no change.
  paste(QStringLiteral("A") + QChar(0) + "B" + QChar(7) + "C" + QChar(0x85) + "\tD");
  EXPECT_EQ(cell->field().text(), "xABC\tDy");
  EXPECT_EQ(bound, "xABC\tDy") << "the binding gets the cleaned text";
  EXPECT_EQ(cell->field().cursorPosition(), 7) << "a cleaned edit puts the caret at the end";
  EXPECT_EQ(events, (std::vector<std::string>{"changed"}));

  // Text that needs no cleaning leaves the caret where typing put it.
  cell->field().setCursorPosition(1);
  QTest::keyClick(&cell->field(), Qt::Key_Q);
  EXPECT_EQ(cell->field().cursorPosition(), 2);
  EXPECT_EQ(bound, "xqABC\tDy");
}

// Both activations come before the edit begins, so an onActivate handler has to bear a second call
// for one click and cannot assume that the cell is focused yet.
TEST_F(TextCellTest, AClickThatStartsAnEditActivatesTwice) {
  QTest::mouseClick(&cell->field(), Qt::LeftButton);
  EXPECT_EQ(events, (std::vector<std::string>{"activate", "activate", "focus"}));
  EXPECT_TRUE(cell->isFocused());
  EXPECT_EQ(cell->chrome().borderColor, ViewPalette::accent());
}

// The order is part of the contract: blur, then commit, then the move. An owner that changes the
// selection on up or down has therefore already received the commit for the cell being left.
TEST_F(TextCellTest, ReturnAndTheArrowsEndTheEditOnceTabOnlyReports) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::vector<std::string> want;
    bool stillEditing;
  };
  const Case cases[] = {
      {"Return", Qt::Key_Return, Qt::NoModifier, {"blur", "commit"}, false},
      {"Enter", Qt::Key_Enter, Qt::KeypadModifier, {"blur", "commit"}, false},
      {"Up", Qt::Key_Up, Qt::NoModifier, {"blur", "commit", "up"}, false},
      {"Down", Qt::Key_Down, Qt::NoModifier, {"blur", "commit", "down"}, false},
      {"Tab", Qt::Key_Tab, Qt::NoModifier, {"tab"}, true},
      {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier, {"backtab"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startEditing();
    cell->field().setText("abc");
    QTest::keyClick(&cell->field(), c.key, c.modifiers);
    EXPECT_EQ(events, c.want);
    EXPECT_EQ(cell->isFocused(), c.stillEditing);
    EXPECT_EQ(cell->field().text(), "abc") << "no key of the table types anything";
    EXPECT_FALSE(other->hasFocus()) << "the owner moves the focus on Tab, not the focus chain";
    // Tab and Backtab leave the edit open, so the focus is moved away to give the next row a fresh
    // start. Whatever that reports is cleared and not checked.
    other->setFocus();
    QApplication::processEvents();
    events.clear();
  }
}

// Takes the focus from the field in three ways that must not end the edit: another window becomes
// active, the field's own menu opens, and an unrelated menu opens. The waits matter because
// activation and exposure happen asynchronously; without them the focus might not have moved
// before the checks.
TEST_F(TextCellTest, AnotherWindowOrAPopupDoesNotCommitAndReturnCommitsOnce) {
  startEditing();
  QTest::keyClicks(&cell->field(), "70000");

  QWidget second;
  second.setGeometry(600, 100, 200, 100);
  second.show();
  second.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));

  // The field's own context menu pops up over the edit.
  QContextMenuEvent contextMenu(QContextMenuEvent::Mouse, QPoint(5, 5), cell->field().mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&cell->field(), &contextMenu);
  // QLineEdit builds its standard menu while handling the event and makes the field its parent,
  // which is how it can be found here.
  QMenu* standardMenu = cell->field().findChild<QMenu*>();
  ASSERT_NE(standardMenu, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(standardMenu));
  standardMenu->close();
  QApplication::processEvents();

  QMenu menu;
  menu.addAction("One");
  menu.popup(host->mapToGlobal(QPoint(20, 100)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  menu.close();
  QApplication::processEvents();

  // Counts single events instead of comparing the whole list, which also holds the changes
  // reported for the typed digits.
  EXPECT_EQ(std::count(events.begin(), events.end(), "commit"), 0);
  EXPECT_TRUE(cell->isFocused());
  EXPECT_EQ(std::count(events.begin(), events.end(), "focus"), 0) << "a returning focus begins no second edit";

  cell->field().setFocus();
  // Empties the list so that the result below belongs to Return alone: one blur and one commit,
  // with nothing added for the earlier focus losses.
  events.clear();
  QTest::keyClick(&cell->field(), Qt::Key_Return);
  EXPECT_EQ(events, (std::vector<std::string>{"blur", "commit"}));
  EXPECT_EQ(bound, "70000");
}

TEST_F(TextCellTest, TheBoundTextNeverReplacesAnEditInProgress) {
  bound = "stored";
  cell->syncFieldText();
  EXPECT_EQ(cell->field().text(), "stored");
  startEditing();
  QTest::keyClick(&cell->field(), Qt::Key_X);
  bound = "from elsewhere";
  cell->syncFieldText();
  // The click lands to the right of the short text, so the x is appended. The sync above did
  // nothing because the field was being edited.
  EXPECT_EQ(cell->field().text(), "storedx");
  // Typing x had already written storedx to the binding, and the test then replaced it. Ending the
  // edit does not write the field's text again, so the newer bound text survives and the next sync
  // shows it.
  QTest::keyClick(&cell->field(), Qt::Key_Return);
  cell->syncFieldText();
  EXPECT_EQ(cell->field().text(), "from elsewhere");
}

// The inner field and the margin around it are clicked separately, since a click on either starts
// an edit when the cell is enabled. Asking for the focus in code is refused as well.
TEST_F(TextCellTest, ADisabledCellTakesEveryClickAndStartsNoEdit) {
  cell->setLockedTooltip(QString("Locked"));
  cell->setUnlockedTooltip(QString("Type a name"));
  EXPECT_EQ(cell->toolTip(), "Type a name");
  EXPECT_EQ(cell->cursor().shape(), Qt::IBeamCursor);
  cell->setControlEnabled(false);
  EXPECT_EQ(cell->toolTip(), "Locked");
  EXPECT_FALSE(cell->testAttribute(Qt::WA_SetCursor)) << "no I-beam over a disabled cell";

  QTest::mouseClick(&cell->field(), Qt::LeftButton);  // the field's middle
  QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(2, 12));  // the margin
  EXPECT_FALSE(cell->field().hasFocus());
  EXPECT_FALSE(cell->isFocused());
  EXPECT_TRUE(events.empty());
  cell->focusField();
  EXPECT_FALSE(cell->isFocused());

  // Hovering shows no dark fill; without a locked text there is no tooltip.
  QTest::mouseMove(cell, QPoint(20, 12));
  EXPECT_EQ(cell->chrome().background, TextCellPalette::disabledFill());
  // With no locked text, a disabled cell shows no tooltip at all; it does not fall back to the
  // unlocked one.
  cell->setLockedTooltip(std::nullopt);
  EXPECT_TRUE(cell->toolTip().isEmpty());

  cell->setControlEnabled(true);
  QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(2, 12));
  EXPECT_TRUE(cell->isFocused()) << "a click on an enabled cell's margin edits its field";
}

// Destroying a focused widget makes Qt take the focus away from it, which would normally report a
// blur and a commit. The events are processed afterwards so that anything posted during the
// teardown would show up too.
TEST_F(TextCellTest, ACellDestroyedWhileEditingCallsNothingBack) {
  startEditing();
  delete cell;
  cell = nullptr;
  QApplication::processEvents();
  EXPECT_TRUE(events.empty()) << "a focus-out during teardown must not reach the half-destroyed cell";
}

TEST(TextCellChromeTest, FollowsItsSixFlags) {
  const QColor clear = Qt::transparent;
  const QColor hairline = ViewPalette::hairline();
  const QColor focus = TextCellPalette::focus();
  struct Case {
    const char* name;
    TextCellChromeFlags flags;
    TextCellChrome want;
  };
  // Fixes the order of the six flags for the table: draws, shadow only, always shown, enabled,
  // hovered, focused.
  auto flags = [](bool draws, bool shadowOnly, bool always, bool enabled, bool hovered, bool focused) {
    return TextCellChromeFlags{draws, shadowOnly, always, enabled, hovered, focused};
  };
  // Some flags override others. Without drawing, the rest are ignored. Disabled beats hovered, so
  // no active fill appears. Shadow only sets the border width to 0 even when focused and shows
  // hover and focus with the same black shadow, 0.22 at radius 5. In border mode the resting cell
  // keeps its 0.5 width and radius 2 but with clear colours.
  const Case cases[] = {
      {"no chrome at all", flags(false, false, true, true, true, true), {}},
      {"at rest: nothing", flags(true, false, false, true, false, false), {clear, clear, 0.5, clear, 0, 2}},
      {"hovered", flags(true, false, false, true, true, false),
       {TextCellPalette::activeFill(), hairline, 0.5, clear, 0, 2}},
      {"focused", flags(true, false, false, true, false, true),
       {TextCellPalette::activeFill(), focus, 1.0, focus, 0.32, 2}},
      {"always shown at rest", flags(true, false, true, true, false, false),
       {TextCellPalette::fill(), hairline, 0.5, clear, 0, 2}},
      {"always shown, disabled", flags(true, false, true, false, true, false),
       {TextCellPalette::disabledFill(), TextCellPalette::disabledBorder(), 0.5, clear, 0, 2}},
      {"disabled and hovered: no dark fill", flags(true, false, false, false, true, false),
       {clear, clear, 0.5, clear, 0, 2}},
      {"shadow only, hovered", flags(true, true, false, true, true, false),
       {TextCellPalette::activeFill(), clear, 0, Qt::black, 0.22, 5}},
      {"shadow only, focused: still no border", flags(true, true, true, true, false, true),
       {TextCellPalette::activeFill(), clear, 0, Qt::black, 0.22, 5}},
      {"shadow only, at rest", flags(true, true, true, true, false, false),
       {TextCellPalette::fill(), clear, 0, clear, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextCellChrome got = textCellChrome(c.flags);
    EXPECT_EQ(got.background, c.want.background);
    EXPECT_EQ(got.borderColor, c.want.borderColor);
    EXPECT_EQ(got.borderWidth, c.want.borderWidth);
    EXPECT_EQ(got.shadowColor, c.want.shadowColor);
    EXPECT_EQ(got.shadowOpacity, c.want.shadowOpacity);
    EXPECT_EQ(got.shadowRadius, c.want.shadowRadius);
  }
}

TEST(ArdvexNativeTextFieldTest, ConfiguresTheCellAndFocusesWhenAsked) {
  auto host = shownHost();
  QString value = "name";
  ArdvexNativeTextField config;
  config.text = {[&] { return value; }, [&](const QString& text) { value = text; }};
  config.placeholder = "Local name";
  config.isSecure = true;
  config.isEnabled = false;
  config.lockedTooltip = "Unlock to edit";
  // Here the test keeps the ownership. The cell is declared after the host and so is destroyed
  // first, taking itself out of the host's children before the host deletes the rest.
  auto cell = config.make(host.get());
  cell->setGeometry(10, 10, 200, 24);
  cell->show();
  EXPECT_EQ(cell->field().text(), "name");
  EXPECT_EQ(cell->field().placeholderText(), "Local name");
  EXPECT_EQ(cell->field().echoMode(), QLineEdit::Password);
  EXPECT_EQ(cell->toolTip(), "Unlock to edit");
  EXPECT_EQ(cell->chrome().background, TextCellPalette::disabledFill());
  EXPECT_TRUE(cell->field().isEnabled()) << "the field stays enabled; the cell refuses the edit";

  config.isEnabled = true;
  config.autoFocus = true;
  config.update(*cell);
  // A caller cannot count on the focus right after update(); it arrives once the event loop has
  // run.
  EXPECT_FALSE(cell->isFocused()) << "focus is asked for after the current event";
  QApplication::processEvents();
  EXPECT_TRUE(cell->isFocused());
  testing::saveImage(*host, "text-cell-focused");

  // The default clean-up applies when no sanitiser is given.
  QTest::keyClick(&cell->field(), Qt::Key_End);
  QApplication::clipboard()->setText(QString("x") + QChar(0x9f));
  QTest::keyClick(&cell->field(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(value, "namex");
}

}  // namespace
}  // namespace ardvex::ui
