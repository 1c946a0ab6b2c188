#include "platform/desktop/widgets/WidgetsUiServices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace ardvex::platform {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Labels and read-only text views only: the PIN fields must stay editable.
void disableTextSelection(QWidget& root) {
  for (auto* label : root.findChildren<QLabel*>()) label->setTextInteractionFlags(Qt::NoTextInteraction);
  for (auto* view : root.findChildren<QTextEdit*>()) {
    if (view->isReadOnly()) view->setTextInteractionFlags(Qt::NoTextInteraction);
  }
  for (auto* view : root.findChildren<QPlainTextEdit*>()) {
    if (view->isReadOnly()) view->setTextInteractionFlags(Qt::NoTextInteraction);
  }
}

// Places `fields` above the message box's buttons: QMessageBox has no
// accessory view of its own, its buttons sit in the last row of its grid.
void addAccessory(QMessageBox& box, QWidget* fields) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* buttons = box.findChild<QDialogButtonBox*>();
  if (!grid || !buttons) {
    box.layout()->addWidget(fields);
    return;
  }
  const int row = grid->rowCount();
  const int columns = std::max(grid->columnCount(), 2);
  grid->removeWidget(buttons);
  grid->addWidget(fields, row, 1, 1, columns - 1);
  grid->addWidget(buttons, row + 1, 0, 1, columns);
}

bool isFolder(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

QStringList nameFilters(const UiServices::FilePanel& panel) {
  QStringList filters;
  if (!panel.fileExtensions.empty()) {
    QStringList patterns;
    for (const auto& extension : panel.fileExtensions) patterns << "*." + qs(extension);
    const QString name = panel.filterName.empty() ? QStringLiteral("Files") : qs(panel.filterName);
    filters << name + " (" + patterns.join(' ') + ")";
  }
  if (panel.allFilesToo || filters.isEmpty()) filters << QStringLiteral("All files (*)");
  return filters;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The extension rule of save panels: a name whose extension is none of
// `extensions` (any letter case) gets the first appended.
std::string withExtension(const std::string& path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return path;
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty()) extension = lowercase(extension.substr(1));
  for (const auto& allowed : extensions) {
    if (extension == lowercase(allowed)) return path;
  }
  return path + "." + extensions.front();
}

}  // namespace

PINFields makePINFields(const std::pair<std::string, std::string>& placeholders, QWidget* parent) {
  PINFields fields;
  fields.container = new QWidget(parent);
  auto* layout = new QVBoxLayout(fields.container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto make = [&](const std::string& placeholder) {
    auto* field = new QLineEdit(fields.container);
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    field->setPlaceholderText(qs(placeholder));
    field->setMinimumWidth(240);
    layout->addWidget(field);
    return field;
  };
  fields.pin = make(placeholders.first);
  fields.confirmation = make(placeholders.second);
  return fields;
}

QWidget* WidgetsUiServices::findMainAppWindow() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    // A tool window is the main window kept out of the taskbar.
    const auto type = widget->windowType();
    if ((type != Qt::Window && type != Qt::Tool) || !widget->isVisible() || widget->isMinimized()) continue;
    if (widget->windowTitle() == QLatin1String(kMainWindowTitle)) return widget;
  }
  return QApplication::activeWindow();
}

void WidgetsUiServices::centre(QWidget& dialog, QWidget* parent) {
  const QSize size = dialog.frameGeometry().size();
  QRect area;
  if (parent && parent->frameGeometry().width() > 0 && parent->frameGeometry().height() > 0) {
    area = parent->frameGeometry();
  } else {
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    area = screen->availableGeometry();
  }
  dialog.move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

int WidgetsUiServices::runModally(QDialog& dialog, QWidget* parent) {
  // Where the keys were: once the dialog is answered they go back there,
  // not to whatever the window system activates next (on some, nothing).
  QPointer<QWidget> focus = QApplication::focusWidget();
  if (!focus) focus = focusLeaving_->leaving();
  const QPointer<QWidget> keyWindow = focus ? focus->window() : QApplication::activeWindow();
  if (parent) {
    parent->raise();
    parent->activateWindow();
  }
  dialog.adjustSize();
  centre(dialog, parent);
  // Once more after the event loop has laid the dialog out: its size may
  // change when it is first shown. Neither side is kept alive for it.
  QPointer<QDialog> weakDialog(&dialog);
  QPointer<QWidget> weakParent(parent);
  QTimer::singleShot(0, &dialog, [weakDialog, weakParent] {
    if (weakDialog) centre(*weakDialog, weakParent.data());
  });
  if (observer_) {
    QTimer::singleShot(0, &dialog, [this, weakDialog] {
      if (weakDialog && observer_) observer_(*weakDialog);
    });
  }
  const int result = dialog.exec();
  // The dialog is closed, not yet destroyed: the window it leaves takes the
  // keys again, and within it the control that had them, where that is
  // still there to take them (a control the answer removed or disabled
  // leaves the window's own choice).
  if (keyWindow && keyWindow->isVisible() && keyWindow != &dialog) {
    if (focus && focus->window() == keyWindow && focus->isVisible() && focus->isEnabled())
      focus->setFocus(Qt::OtherFocusReason);
    keyWindow->activateWindow();
  }
  return result;
}

UiServices::AlertAnswer WidgetsUiServices::runModalAlert(const Alert& alert) {
  QWidget* parent = findMainAppWindow();
  QMessageBox box(parent);
  box.setWindowTitle(QLatin1String(kMainWindowTitle));
  box.setIcon(alert.warning ? QMessageBox::Warning : QMessageBox::Information);
  box.setText(qs(alert.title));
  box.setInformativeText(qs(alert.message));
  box.setTextFormat(Qt::PlainText);

  // One role for every button keeps them in the order given.
  std::vector<QPushButton*> buttons;
  for (const auto& title : alert.buttons) buttons.push_back(box.addButton(qs(title), QMessageBox::ActionRole));
  if (buttons.empty()) buttons.push_back(box.addButton(QStringLiteral("OK"), QMessageBox::ActionRole));
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons.size() == 1 || buttons[i]->text() == QLatin1String("Cancel")) box.setEscapeButton(buttons[i]);
  }

  PINFields pins;
  if (alert.pinFieldPlaceholders) {
    pins = makePINFields(*alert.pinFieldPlaceholders, &box);
    addAccessory(box, pins.container);
  }
  disableTextSelection(box);

  // Return answers the first button; it also starts with the focus unless
  // the PIN fields are there to type into.
  // Showing the box focuses its default button, so the PIN field takes the
  // focus once it is shown.
  box.setDefaultButton(buttons.front());
  buttons.front()->setFocus();
  if (pins.pin) {
    QPointer<QLineEdit> field(pins.pin);
    QTimer::singleShot(0, &box, [field] {
      if (field) field->setFocus();
    });
  }

  runModally(box, parent);
  AlertAnswer answer;
  const auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
  answer.response = kFirstButtonResponse + static_cast<int>(chosen == buttons.end() ? 0 : chosen - buttons.begin());
  if (pins.pin) {
    answer.pins = std::make_pair(pins.pin->text().toStdString(), pins.confirmation->text().toStdString());
    pins.pin->clear();
    pins.confirmation->clear();
  }
  return answer;
}

QString WidgetsUiServices::startingFolder(const FilePanel& panel) const {
  if (isFolder(panel.folder)) return qs(panel.folder);
  if (isFolder(lastFolder_)) return qs(lastFolder_);
  const auto documents = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
  for (const auto& path : documents) {
    if (isFolder(path.toStdString())) return path;
  }
  // Qt's own fallback is the working folder: the source tree, or / for a
  // program started at login.
  return QDir::homePath();
}

std::optional<std::string> WidgetsUiServices::chooseFileToOpen(const FilePanel& panel) {
  QFileDialog dialog(findMainAppWindow(), qs(panel.title), startingFolder(panel));
  dialog.setOption(QFileDialog::DontUseNativeDialog, !options_.nativeFileDialogs);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(nameFilters(panel));
  if (runModally(dialog, dialog.parentWidget()) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  const std::string chosen = dialog.selectedFiles().front().toStdString();
  lastFolder_ = std::filesystem::path(chosen).parent_path().string();
  return chosen;
}

std::optional<std::string> WidgetsUiServices::chooseFileToSave(const FilePanel& panel) {
  QString start = startingFolder(panel);
  if (!panel.suggestedName.empty()) start = start.isEmpty() ? qs(panel.suggestedName) : start + "/" + qs(panel.suggestedName);
  QFileDialog dialog(findMainAppWindow(), qs(panel.title), start);
  dialog.setOption(QFileDialog::DontUseNativeDialog, !options_.nativeFileDialogs);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(nameFilters(panel));
  // Qt appends this to a name without extension before it asks about
  // overwriting, so its question names the file that will be written.
  if (!panel.fileExtensions.empty()) dialog.setDefaultSuffix(qs(panel.fileExtensions.front()));
  if (runModally(dialog, dialog.parentWidget()) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  const std::string chosen = dialog.selectedFiles().front().toStdString();
  const std::string target = withExtension(chosen, panel.fileExtensions);
  // A name with another extension still gains ours: Qt asked about the
  // name typed, not the file that will be replaced.
  std::error_code error;
  if (target != chosen && std::filesystem::exists(target, error) && !confirmReplacing(target)) return std::nullopt;
  lastFolder_ = std::filesystem::path(target).parent_path().string();
  return target;
}

bool WidgetsUiServices::confirmReplacing(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  Alert alert{"\u201C" + name + "\u201D already exists. Do you want to replace it?",
              "A file with the same name already exists. Replacing it will overwrite its current contents.",
              {"Cancel", "Replace"},
              true,
              std::nullopt};
  return runModalAlert(alert).response == kFirstButtonResponse + 1;
}

std::optional<std::string> WidgetsUiServices::chooseFolder(const FilePanel& panel) {
  QFileDialog dialog(findMainAppWindow(), qs(panel.title), startingFolder(panel));
  dialog.setOption(QFileDialog::DontUseNativeDialog, !options_.nativeFileDialogs);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (runModally(dialog, dialog.parentWidget()) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  lastFolder_ = dialog.selectedFiles().front().toStdString();
  return lastFolder_;
}

void WidgetsUiServices::beep() { QApplication::beep(); }

void WidgetsUiServices::bringWindowToFront() {
  QWidget* window = findMainAppWindow();
  if (!window) return;
  window->showNormal();
  window->raise();
  window->activateWindow();
}

void WidgetsUiServices::endEditing() {
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
}

void WidgetsUiServices::setTaskbarEntryVisible(bool visible) {
  QWidget* window = findMainAppWindow();
  if (!window || window->testAttribute(Qt::WA_DontShowOnScreen)) return;
  // Tool windows stay out of the taskbar; changing the flag hides the
  // window, so it is shown again as it was.
  if (window->windowFlags().testFlag(Qt::Tool) == !visible) return;
  const bool shown = window->isVisible();
  window->setWindowFlag(Qt::Tool, !visible);
  if (shown) window->show();
}

bool WidgetsUiServices::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace ardvex::platform
