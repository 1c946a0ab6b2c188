// A click on anything but an editable control ends the edit in progress on
// the next turn; the click itself is still delivered.

#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui {
namespace {

using PressRecorder = testing::Recording<QLabel>;

class FocusDismissMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FocusDismissMonitor::shared().install();
    FocusDismissMonitor::shared().install();  // a second call adds nothing
    host = testing::shownHost(QRect(100, 100, 500, 300));
    cell = new ConnectionCellTextFieldContainer(false, host.get());
    cell->setGeometry(10, 10, 160, 24);
    cell->onCommit = [this] { ++commits; };
    label = new PressRecorder("Label", host.get());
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
    for (QWidget* w : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->show();
  }

  void editCell() {
    QTest::mouseClick(&cell->field(), Qt::LeftButton);
    ASSERT_TRUE(cell->isFocused());
  }

  std::unique_ptr<QWidget> host;
  ConnectionCellTextFieldContainer* cell = nullptr;
  PressRecorder* label = nullptr;
  QLineEdit* otherField = nullptr;
  ArdvexPopupControl* popup = nullptr;
  QComboBox* combo = nullptr;
  QSpinBox* spin = nullptr;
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
}

}  // namespace
}  // namespace ardvex::ui
