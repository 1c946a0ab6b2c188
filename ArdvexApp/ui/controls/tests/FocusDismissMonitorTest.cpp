// A click on anything but an editable control ends the edit in progress on
// the next turn; the click itself is still delivered.

#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/EditableSurface.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using LabelPressRecorder = testing::Recording<QLabel>;

// A painted view with its editor drawn until pressed, as the connections
// rows are: the left half opens a line edit on a press and focuses it; the
// right half is plain paint.
class PaintedCells final : public QWidget, public EditableSurface {
 public:
  using QWidget::QWidget;
  QLineEdit* editor = nullptr;
  bool isEditableAt(QPoint local) const override { return local.x() < width() / 2; }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (!isEditableAt(event->position().toPoint())) return;
    if (!editor) editor = new QLineEdit(this);
    editor->setGeometry(0, 0, width() / 2, height());
    editor->show();
    editor->setFocus(Qt::MouseFocusReason);
  }
};

class FocusDismissMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FocusDismissMonitor::shared().install();
    FocusDismissMonitor::shared().install();  // a second call adds nothing
    host = testing::shownHost(QRect(100, 100, 500, 300));
    cell = new ConnectionCellTextFieldContainer(false, host.get());
    cell->setGeometry(10, 10, 160, 24);
    cell->onCommit = [this] { ++commits; };
    label = new LabelPressRecorder("Label", host.get());
    label->setGeometry(10, 50, 100, 24);
    otherField = new QLineEdit(host.get());
    otherField->setGeometry(10, 90, 100, 24);
    popup = new ArdvexPopupControl(host.get());
    popup->setGeometry(10, 130, 90, 22);
    popup->setOptions({{1, "One"}, {2, "Two"}});
    popup->setSelectedValue(1);
    combo = new QComboBox(host.get());
    combo->setGeometry(200, 10, 100, 24);
    spin = new QSpinBox(host.get());
    spin->setGeometry(200, 50, 100, 24);
    painted = new PaintedCells(host.get());
    painted->setGeometry(200, 130, 200, 24);
    for (QWidget* w : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->show();
  }

  void editCell() {
    QTest::mouseClick(&cell->field(), Qt::LeftButton);
    ASSERT_TRUE(cell->isFocused());
  }

  std::unique_ptr<QWidget> host;
  ConnectionCellTextFieldContainer* cell = nullptr;
  LabelPressRecorder* label = nullptr;
  QLineEdit* otherField = nullptr;
  ArdvexPopupControl* popup = nullptr;
  QComboBox* combo = nullptr;
  QSpinBox* spin = nullptr;
  PaintedCells* painted = nullptr;
  int commits = 0;
};

TEST_F(FocusDismissMonitorTest, AClickOnALabelOrBackgroundEndsTheEdit) {
  struct Case {
    const char* name;
    QPoint at;  // in the host
  };
  const Case cases[] = {{"label", QPoint(30, 60)}, {"background", QPoint(400, 250)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commits = 0;
    const int pressesBefore = label->presses;
    editCell();
    QTest::mouseClick(host.get(), Qt::LeftButton, {}, c.at);
    QApplication::processEvents();
    EXPECT_FALSE(cell->isFocused());
    EXPECT_EQ(commits, 1);
    if (c.at == QPoint(30, 60)) {
      EXPECT_EQ(label->presses, pressesBefore + 1) << "the click is still delivered";
    }
  }
}

// Regression: the focus was cleared on the turn after the press, so a
// button that took the focus with it was no longer down at the release: a
// click at a hand's pace (the loop turning between press and release) on
// "+" clicked nothing. The edit in progress still ends, once the click has.
TEST_F(FocusDismissMonitorTest, AButtonPressedAtAHandsPaceClicksAndTheEditStillEnds) {
  QPushButton button(QStringLiteral("Add"), host.get());
  button.setGeometry(200, 250, 80, 24);
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    commits = 0;
    editCell();
    QTest::mousePress(&button, Qt::LeftButton);
    QTest::qWait(50);  // a press held as a hand holds it: the loop turns
    QTest::mouseRelease(&button, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(clicks, round + 1);
    EXPECT_FALSE(cell->isFocused());
    EXPECT_EQ(commits, 1);
  }
}

TEST_F(FocusDismissMonitorTest, ClicksOnEditableControlsAreLeftAlone) {
  // Into another field: the focus moves there as usual and stays.
  editCell();
  QTest::mouseClick(otherField, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(otherField->hasFocus());

  // The cell's own 6 px margin counts as the cell.
  editCell();
  QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(2, 12));
  QApplication::processEvents();
  EXPECT_TRUE(cell->isFocused());

  // A value popup opens its menu over the edit, which neither commits nor ends.
  commits = 0;
  QTest::mouseClick(popup, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(popup->menu().isVisible());
  popup->menu().close();
  QApplication::processEvents();
  EXPECT_TRUE(cell->isFocused());
  EXPECT_EQ(commits, 0);

  // A right click anywhere is not watched.
  QTest::mouseClick(host.get(), Qt::RightButton, {}, QPoint(400, 250));
  QApplication::processEvents();
  EXPECT_TRUE(cell->isFocused());
}

// Regression: the dismissal knew editors only by their class, so a press
// that opened an editor on a painted view (the connections rows) was taken
// for a click on empty space, and the new editor lost its focus at once.
TEST_F(FocusDismissMonitorTest, APressOnAPaintedEditorKeepsTheEditorItOpens) {
  editCell();
  QTest::mouseClick(host.get(), Qt::LeftButton, {}, painted->geometry().topLeft() + QPoint(20, 12));
  QApplication::processEvents();
  ASSERT_NE(painted->editor, nullptr);
  EXPECT_TRUE(painted->editor->hasFocus());
  EXPECT_EQ(commits, 1) << "the cell commits as the focus moves";
  QTest::keyClicks(painted->editor, QStringLiteral("typed"));
  EXPECT_EQ(painted->editor->text(), QStringLiteral("typed"));
  // Its plain part is empty space.
  QTest::mouseClick(host.get(), Qt::LeftButton, {}, painted->geometry().topLeft() + QPoint(180, 12));
  QApplication::processEvents();
  EXPECT_FALSE(painted->editor->hasFocus());
}

TEST_F(FocusDismissMonitorTest, EditableControlsAreFoundThroughTheirAncestors) {
  QWidget insideCombo(combo);
  QWidget insidePopup(popup);
  struct Case {
    const char* name;
    const QWidget* view;
    bool editable;
  };
  const Case cases[] = {
      {"line edit", otherField, true},
      {"text cell", cell, true},
      {"text cell's field", &cell->field(), true},
      {"combo box", combo, true},
      {"inside a combo box", &insideCombo, true},
      {"spin box", spin, true},
      {"value popup", popup, true},
      {"inside a value popup", &insidePopup, true},
      {"label", label, false},
      {"window", host.get(), false},
      {"nothing", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FocusDismissMonitor::isEditableControl(c.view), c.editable);
  }
  // A painted surface answers for a point, which climbs the chain with it.
  QWidget insidePainted(painted);
  insidePainted.setGeometry(90, 0, 40, 24);  // across the surface's middle (100)
  struct PointCase {
    const char* name;
    const QWidget* view;
    std::optional<QPoint> at;
    bool editable;
  };
  const PointCase pointCases[] = {
      {"editor half", painted, QPoint(20, 12), true},
      {"plain half", painted, QPoint(150, 12), false},
      {"no point", painted, std::nullopt, false},
      {"child over the editor half", &insidePainted, QPoint(5, 12), true},
      {"child over the plain half", &insidePainted, QPoint(30, 12), false},
  };
  for (const auto& c : pointCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FocusDismissMonitor::isEditableControl(c.view, c.at), c.editable);
  }
}

}  // namespace
}  // namespace ardvex::ui
