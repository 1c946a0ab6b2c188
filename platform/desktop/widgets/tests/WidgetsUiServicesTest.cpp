// The Widgets alerts and panels, driven offscreen: each dialog is answered
// from the services' observer the moment it runs, and leaves a picture of
// itself in ui-images/ of the build tree.

#include "platform/desktop/widgets/WidgetsUiServices.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

namespace fs = std::filesystem;

// Creates the folder on each call, since mkpath also succeeds when it already exists. grab renders
// the widget itself, so it needs no real screen.
void saveImage(QWidget& dialog, const std::string& name) {
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  dialog.grab().save(QStringLiteral(ARDVEX_UI_IMAGES_DIR) + "/" + QString::fromStdString(name) + ".png");
}

// Compares the whole text exactly, so a button whose text carries a mnemonic ampersand would not
// match. Gives nullptr when nothing matches; callers here click the result directly, so the title
// must exist.
QPushButton* buttonTitled(QDialog& dialog, const QString& title) {
  for (auto* button : dialog.findChildren<QPushButton*>()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

// Scripts modal dialogs: a test pushes one step per expected dialog, then makes the blocking call
// on ui, and the observer hands each dialog to the step at the front. Steps may therefore capture
// a test's locals by reference, as long as the call that consumes them returns before those locals
// go.
class WidgetsUiServicesTest : public ::testing::Test {
 protected:
  WidgetsUiServicesTest() : ui(WidgetsUiServices::Options{false}) {
    ui.setDialogObserver([this](QDialog& dialog) {
      ++dialogsSeen;
      // Rejecting the unexpected dialog ends its modal loop; without that the test would record
      // the failure and then hang.
      if (steps.empty()) {
        ADD_FAILURE() << "a dialog nobody expected: " << dialog.windowTitle().toStdString();
        dialog.reject();
        return;
      }
      // Taken off the queue before it runs, so a second dialog opened while this step is still on
      // the stack gets the next step and not this one again.
      auto step = std::move(steps.front());
      steps.pop_front();
      step(dialog);
    });
  }
  // Catches the opposite mistake: a step left over means the call under test showed fewer dialogs
  // than the test scripted.
  ~WidgetsUiServicesTest() override { EXPECT_TRUE(steps.empty()) << "dialogs expected but not shown"; }

  // A visible main window, placed away from the screen's centre.
  std::unique_ptr<QWidget> mainWindow(const QString& title = "Ardvex") {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(title);
    window->setGeometry(40, 60, 700, 500);
    window->show();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the window.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }

  WidgetsUiServices ui;
  // Consumed front to back, in the order the dialogs appear.
  std::deque<std::function<void(QDialog&)>> steps;
  int dialogsSeen = 0;
};

// The expected response is 1000 plus the button's index: with Lock and Cancel, Return gives 1000
// for Lock and Escape gives 1001 for Cancel. Where OK is the only button, Escape answers 1000 as
// well.
TEST_F(WidgetsUiServicesTest, AlertAnswersFollowTheButtonsInOrder) {
  auto window = mainWindow();
  enum class Act { returnKey, escapeKey, clickSecond };
  struct Case {
    const char* name;
    std::vector<std::string> buttons;
    Act act;
    int response;
  };
  const Case cases[] = {
      {"alert-ok", {"OK"}, Act::returnKey, 1000},
      {"alert-ok-escape", {"OK"}, Act::escapeKey, 1000},
      // The confirmation's form: Cancel first, so Return never confirms.
      {"confirm-return", {"Cancel", "Remove"}, Act::returnKey, 1000},
      {"confirm-escape", {"Cancel", "Remove"}, Act::escapeKey, 1000},
      {"confirm-second", {"Cancel", "Remove"}, Act::clickSecond, 1001},
      {"lock-return", {"Lock", "Cancel"}, Act::returnKey, 1000},
      {"lock-escape", {"Lock", "Cancel"}, Act::escapeKey, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString defaultTitle;
    // Pushed afresh for each case because the observer uses a step up once. The references to c
    // and defaultTitle hold because runModalAlert returns within this iteration.
    steps.push_back([&](QDialog& dialog) {
      auto& box = static_cast<QMessageBox&>(dialog);
      ASSERT_NE(box.defaultButton(), nullptr);
      // The text is copied while the box is alive and compared after the alert has closed, when
      // the button pointer may no longer be used.
      defaultTitle = box.defaultButton()->text();
      saveImage(dialog, c.name);
      switch (c.act) {
        case Act::returnKey: QTest::keyClick(&dialog, Qt::Key_Return); break;
        case Act::escapeKey: QTest::keyClick(&dialog, Qt::Key_Escape); break;
        // Indexes the second title, so this act only fits cases that list two buttons.
        case Act::clickSecond: buttonTitled(dialog, QString::fromStdString(c.buttons[1]))->click(); break;
      }
    });
    // The empty last member asks for no PIN fields, which is why the answer must come back without
    // pins.
    const auto answer = ui.runModalAlert({"Remove Connection?", "Its settings go as well.", c.buttons, true, {}});
    EXPECT_EQ(answer.response, c.response);
    EXPECT_EQ(defaultTitle.toStdString(), c.buttons.front());
    EXPECT_FALSE(answer.pins);
  }
}

TEST_F(WidgetsUiServicesTest, AlertShowsItsTextsUnselectableAndWarns) {
  auto window = mainWindow();
  steps.push_back([](QDialog& dialog) {
    auto& box = static_cast<QMessageBox&>(dialog);
    EXPECT_EQ(box.text().toStdString(), "Restore Configuration?");
    EXPECT_EQ(box.informativeText().toStdString(), "Line one.\n\nLine two.");
    EXPECT_EQ(box.icon(), QMessageBox::Warning);
    EXPECT_EQ(box.windowTitle().toStdString(), "Ardvex");
    // findChildren searches recursively, so this also covers the labels QMessageBox builds for
    // itself, not just the two texts given above.
    for (auto* label : dialog.findChildren<QLabel*>()) {
      EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction) << label->text().toStdString();
    }
    saveImage(dialog, "alert-restore");
    box.reject();
  });
  ui.runModalAlert({"Restore Configuration?", "Line one.\n\nLine two.", {"Cancel", "Restore"}, true, {}});
}

TEST_F(WidgetsUiServicesTest, PINFieldsAreMaskedHiddenFromInputMethodsAndCleared) {
  auto window = mainWindow();
  QPointer<QLineEdit> pin;
  steps.push_back([&](QDialog& dialog) {
    auto fields = dialog.findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    // Password echo only masks what is drawn. The hints are separate: they ask input methods to
    // hide the text, not to store it and not to predict from it.
    for (auto* field : fields) {
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhHiddenText));
      EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhSensitiveData));
      EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    }
    EXPECT_EQ(fields[0]->placeholderText().toStdString(), "PIN");
    EXPECT_EQ(fields[1]->placeholderText().toStdString(), "Confirm PIN");
    // The fields take typing even though the alert's texts do not select.
    EXPECT_EQ(dialog.focusWidget(), fields[0]);
    // The two entries differ on purpose: the answer must return both unchanged and in field order,
    // so a mismatch is left for the caller to judge.
    QTest::keyClicks(fields[0], "4711");
    QTest::keyClicks(fields[1], "4712");
    pin = fields[0];
    saveImage(dialog, "alert-lock-pin");
    // Return in the second field reaches the default button, Lock, hence response 1000.
    QTest::keyClick(fields[1], Qt::Key_Return);
  });
  // The pair holds the placeholder texts, and its presence is what makes the alert show the two
  // fields.
  const auto answer = ui.runModalAlert({"Lock Ardvex", "Enter a PIN.", {"Lock", "Cancel"}, true,
                                        std::make_pair(std::string("PIN"), std::string("Confirm PIN"))});
  EXPECT_EQ(answer.response, 1000);
  ASSERT_TRUE(answer.pins);
  EXPECT_EQ(answer.pins->first, "4711");
  EXPECT_EQ(answer.pins->second, "4712");
}

TEST_F(WidgetsUiServicesTest, AlertsCentreOnTheArdvexWindowElseTheScreen) {
  struct Case {
    const char* name;
    const char* windowTitle;  // nullptr: no window at all
    bool minimised;
    bool onWindow;
  };
  const Case cases[] = {
      {"centred-on-window", "Ardvex", false, true},
      // Another title: the active window is the parent.
      {"centred-on-active", "Settings", false, true},
      {"centred-on-screen", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each window is gone before the next case; the last case
    // needs no window at all to fall back to the screen.
    std::unique_ptr<QWidget> window;
    if (c.windowTitle) {
      window = mainWindow(c.windowTitle);
      window->activateWindow();
      // The Settings case depends on this wait, since its window can only be chosen for being
      // active, not for its title.
      EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    QRect placed;
    steps.push_back([&](QDialog& dialog) {
      // Read while the dialog is on show, with the window frame included, to match the
      // frameGeometry it is compared with below.
      placed = dialog.frameGeometry();
      saveImage(dialog, c.name);
      QTest::keyClick(&dialog, Qt::Key_Return);
    });
    ui.runModalAlert({"Quit Ardvex?", "", {"Cancel", "Quit"}, true, {}});
    const QRect area = c.onWindow ? window->frameGeometry() : QGuiApplication::primaryScreen()->availableGeometry();
    // Allows for rounding when sizes are odd: manhattanLength adds both axes, so one pixel off in
    // x and one in y gives 2 and passes, while 2 and 1 give 3 and fail.
    EXPECT_LE((placed.center() - area.center()).manhattanLength(), 2)
        << placed.center().x() << "," << placed.center().y() << " vs " << area.center().x() << ","
        << area.center().y();
  }
}

// Gives every test an empty folder named after the process id, so parallel runs do not share
// files, and removes it afterwards.
class WidgetsFilePanelTest : public WidgetsUiServicesTest {
 protected:
  WidgetsFilePanelTest() {
    folder = fs::temp_directory_path() / ("ardvex-panels-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~WidgetsFilePanelTest() override { fs::remove_all(folder); }

  UiServices::FilePanel configurationPanel() const {
    // Filled by position: title, suggested name, extensions, folder, filter name, and whether to
    // offer all files too. The order of extensions matters, as the first becomes the default
    // suffix.
    return {"Save Configuration", "Ardvex-Config-20240102-030405.ardvex", {"ardvex", "json"}, folder.string(),
            "Ardvex configuration", false};
  }
  // Types `name` into the save panel and accepts it.
  std::function<void(QDialog&)> typeName(const std::string& name, const char* image = nullptr) {
    // Copies name but keeps image as a bare pointer, so pass a string literal or something else
    // that outlives the step.
    return [this, name, image](QDialog& dialog) {
      auto& panel = static_cast<QFileDialog&>(dialog);
      EXPECT_EQ(fs::path(panel.directory().absolutePath().toStdString()), folder);
      if (image) saveImage(dialog, image);
      panel.selectFile(QString::fromStdString(name));
      // Called through QDialog because QFileDialog declares its accept override protected; the
      // virtual call still runs that override.
      dialog.accept();
    };
  }

  fs::path folder;
};

// An extension from the panel's list is kept whatever its case, so x.JSON stays. Any other is
// treated as part of the name: backup.txt becomes backup.txt.ardvex.
TEST_F(WidgetsFilePanelTest, SavePanelAddsTheConfigurationExtension) {
  struct Case {
    const char* typed;
    const char* written;
  };
  const Case cases[] = {
      {"backup", "backup.ardvex"},
      {"backup.txt", "backup.txt.ardvex"},
      {"x.JSON", "x.JSON"},
      {"y.Ardvex", "y.Ardvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    steps.push_back(typeName(c.typed));
    // The folder starts empty, so no replace question is due; if one came up, it would find no
    // step and fail the test.
    const auto chosen = ui.chooseFileToSave(configurationPanel());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (folder / c.written).string());
  }
}

TEST_F(WidgetsFilePanelTest, SavePanelProposesTheNameAndFilters) {
  steps.push_back([&](QDialog& dialog) {
    auto& panel = static_cast<QFileDialog&>(dialog);
    EXPECT_EQ(panel.defaultSuffix().toStdString(), "ardvex");
    EXPECT_EQ(panel.nameFilters(), QStringList{"Ardvex configuration (*.ardvex *.json)"});
    EXPECT_EQ(panel.acceptMode(), QFileDialog::AcceptSave);
    // fileNameEdit is the object name inside Qt's own file dialog, so this lookup finds nothing in
    // a native one.
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text().toStdString(), "Ardvex-Config-20240102-030405.ardvex");
    saveImage(dialog, "panel-save-configuration");
    panel.reject();
  });
  EXPECT_FALSE(ui.chooseFileToSave(configurationPanel()));
}

TEST_F(WidgetsFilePanelTest, ReplacingTheFileTheExtensionRuleNamesIsAskedFirst) {
  // Only the completed name exists, not the typed backup.txt, so a check on the typed name alone
  // would miss the clash. The temporary stream closes the file at the end of this statement.
  std::ofstream(folder / "backup.txt.ardvex") << "{}";
  struct Case {
    const char* name;
    bool replace;
  };
  for (const Case c : {Case{"replace-declined", false}, Case{"replace-accepted", true}}) {
    SCOPED_TRACE(c.name);
    steps.push_back(typeName("backup.txt"));
    // Second step of the pair: the panel is accepted first, then the question appears.
    steps.push_back([&](QDialog& dialog) {
      auto& box = static_cast<QMessageBox&>(dialog);
      EXPECT_NE(box.text().indexOf(QString::fromUtf8("\u201Cbackup.txt.ardvex\u201D")), -1) << box.text().toStdString();
      saveImage(dialog, std::string("panel-") + c.name);
      if (c.replace) {
        buttonTitled(dialog, "Replace")->click();
      } else {
        // Return must decline, which shows that Replace is not the default button.
        QTest::keyClick(&dialog, Qt::Key_Return);
      }
    });
    const auto chosen = ui.chooseFileToSave(configurationPanel());
    if (c.replace) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, (folder / "backup.txt.ardvex").string());
    } else {
      EXPECT_FALSE(chosen);
    }
  }
}

TEST_F(WidgetsFilePanelTest, OpenPanelOffersConfigurationsAndAllFiles) {
  // The panel is in ExistingFile mode, so the file has to be there before it can be accepted.
  std::ofstream(folder / "old.json") << "{}";
  auto panel = configurationPanel();
  panel.title = "Restore Configuration";
  panel.suggestedName.clear();
  panel.allFilesToo = true;
  steps.push_back([&](QDialog& dialog) {
    auto& files = static_cast<QFileDialog&>(dialog);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(files.nameFilters(), (QStringList{"Ardvex configuration (*.ardvex *.json)", "All files (*)"}));
    EXPECT_EQ(files.fileMode(), QFileDialog::ExistingFile);
    saveImage(dialog, "panel-open-configuration");
    files.selectFile(QString::fromStdString((folder / "old.json").string()));
    dialog.accept();
  });
  EXPECT_EQ(ui.chooseFileToOpen(panel), (folder / "old.json").string());
}

TEST_F(WidgetsFilePanelTest, PanelsStartInDocumentsWhenNoFolderIsGiven) {
  // HOME points at a fresh folder (the test's main), so its Documents is ours.
  const fs::path documents = fs::path(std::getenv("HOME")) / "Documents";
  fs::create_directories(documents);
  auto panel = configurationPanel();
  // An empty folder is what selects the Documents fallback; the other changes show that the suffix
  // follows the panel's own extension list.
  panel.folder.clear();
  panel.fileExtensions = {"txt"};
  panel.filterName = "Text";
  steps.push_back([&](QDialog& dialog) {
    auto& files = static_cast<QFileDialog&>(dialog);
    EXPECT_EQ(fs::path(files.directory().absolutePath().toStdString()), documents);
    EXPECT_EQ(files.defaultSuffix().toStdString(), "txt");
    files.reject();
  });
  EXPECT_FALSE(ui.chooseFileToSave(panel));
}

TEST_F(WidgetsFilePanelTest, FolderPanelGivesAFolder) {
  fs::create_directories(folder / "backups");
  steps.push_back([&](QDialog& dialog) {
    auto& files = static_cast<QFileDialog&>(dialog);
    EXPECT_EQ(files.fileMode(), QFileDialog::Directory);
    EXPECT_EQ(files.windowTitle().toStdString(), "Choose the folder where Ardvex writes its automatic backup.");
    saveImage(dialog, "panel-backup-folder");
    files.selectFile(QString::fromStdString((folder / "backups").string()));
    dialog.accept();
  });
  // The first member serves as the prompt and is shown as the window title. Name, extensions and
  // filter stay empty, as they mean nothing for a folder.
  EXPECT_EQ(ui.chooseFolder({"Choose the folder where Ardvex writes its automatic backup.", "", {}, folder.string(), "", false}),
            (folder / "backups").string());
}

}  // namespace
}  // namespace ardvex::platform

int main(int argc, char** argv) {
  // Offscreen unless told otherwise, in a home of its own so that the
  // Documents folder and Qt's settings are the test's.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A writable array and not a literal pointer, because mkdtemp replaces the trailing X characters
  // in place.
  char home[] = "/tmp/ardvex-widgets-home-XXXXXX";
  if (::mkdtemp(home)) {
    // Set before QApplication is built, so Qt sees the new home from the start. XDG_CONFIG_HOME is
    // cleared because it would take precedence over HOME for settings.
    qputenv("HOME", home);
    qunsetenv("XDG_CONFIG_HOME");
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return result;
}
