#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop/UiServices.h"
#include "platform/desktop/widgets/FocusLeaveWatch.h"

class QDialog;
class QLineEdit;
class QString;
class QWidget;

namespace ardvex::platform {

// The two masked PIN fields an alert carries: the PIN and its confirmation.
// Input methods are told the text is hidden and sensitive, so nothing
// predicts, records or shows it.
struct PINFields {
  QWidget* container = nullptr;  // owns both fields
  QLineEdit* pin = nullptr;
  QLineEdit* confirmation = nullptr;
};
PINFields makePINFields(const std::pair<std::string, std::string>& placeholders, QWidget* parent);

// UiServices over Qt Widgets. GUI thread; needs a QApplication.
//
// Alerts are QMessageBoxes put over the window titled "Ardvex" (else the
// active window), first button the default, text not selectable, centred
// on that window or the screen and centred once more after the event loop
// has laid them out. Panels are QFileDialogs; one given no folder opens
// where the last answered panel was, else in the user's Documents, else
// in the home folder (never the folder the program was started from).
// Once a dialog is answered, the keys go back to the control that had them
// when it came up (or whose edit, ending, raised it).
class WidgetsUiServices final : public UiServices {
 public:
  static constexpr const char* kMainWindowTitle = "Ardvex";

  struct Options {
    // The desktop's own file dialogs where the platform offers them; tests
    // use Qt's, which they can drive.
    bool nativeFileDialogs = true;
  };
  WidgetsUiServices() : WidgetsUiServices(Options{}) {}
  explicit WidgetsUiServices(Options options)
      : options_(options), focusLeaving_(std::make_unique<FocusLeaveWatch>()) {}

  AlertAnswer runModalAlert(const Alert& alert) override;
  std::optional<std::string> chooseFileToOpen(const FilePanel& panel) override;
  std::optional<std::string> chooseFileToSave(const FilePanel& panel) override;
  std::optional<std::string> chooseFolder(const FilePanel& panel) override;
  void beep() override;
  void bringWindowToFront() override;
  void endEditing() override;
  void setTaskbarEntryVisible(bool visible) override;
  bool trayAvailable() const override;

  // The first visible, not minimised top-level window titled "Ardvex",
  // else the active window; none without either.
  static QWidget* findMainAppWindow();
  // Centres `dialog` on `parent` when that has an area, else on the screen.
  static void centre(QWidget& dialog, QWidget* parent);

  // Sees each dialog once it runs modally (placed, before any input); tests
  // answer it from here.
  void setDialogObserver(std::function<void(QDialog&)> observer) { observer_ = std::move(observer); }

 private:
  int runModally(QDialog& dialog, QWidget* parent);
  bool confirmReplacing(const std::string& path);
  QString startingFolder(const FilePanel& panel) const;

  Options options_;
  // Where the last accepted panel's answer lies (GUI thread only).
  std::string lastFolder_;
  std::function<void(QDialog&)> observer_;
  // Where the keys were when a commit's alert comes up.
  std::unique_ptr<FocusLeaveWatch> focusLeaving_;
};

}  // namespace ardvex::platform
