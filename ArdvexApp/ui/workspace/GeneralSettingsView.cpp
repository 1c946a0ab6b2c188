/*
 * Builds the General page's scroll and its application section with the restart row;
 * GeneralSettingsViewNetwork.cpp defines the other three sections on the same controls_ and
 * follow. Data runs in a circle: a click or a picker's binding calls an operation of the state,
 * the state's change signal comes back through follow, and the refresh registered there re-reads
 * the state into the control. The page keeps no setting in a field of its own. A control must be
 * stored in controls_ before its follow call, because follow runs the refresh at once and the
 * refresh reaches the control through controls_.
 */
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

#include <cmath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsOptions.h"

namespace ardvex::ui {
namespace {

using Fields = app::BridgeAppStateFields;

const QString kTaskbarHelp = QString::fromUtf8(
    "Show the Ardvex icon in the taskbar. Off keeps the app in the tray only — click the tray Ardvex icon to reopen "
    "this window.");

template <typename Value>
std::vector<typename WidthLockedPicker<Value>::Option> pickerOptions(const general::Choices<Value>& choices) {
  std::vector<typename WidthLockedPicker<Value>::Option> options;
  for (const auto& [value, title] : choices) options.push_back({value, title});
  return options;
}

// A menu picker at its ideal width: the widest title, its padding and the
// chevron.
template <typename Value>
int idealPickerWidth(const general::Choices<Value>& choices) {
  // The width fits as long as the picker draws its titles in this same font.
  const QFontMetricsF metrics(ViewFonts::body());
  double widest = 0;
  for (const auto& choice : choices) widest = std::max(widest, metrics.horizontalAdvance(choice.second));
  // Rounded up so that a fractional width does not cut the title: a widest title of 30.2 makes
  // 61.2, hence 62.
  return static_cast<int>(std::ceil(widest + 8 + 8 + 7 + 8));
}

}  // namespace

GeneralSettingsView::GeneralSettingsView(app::BridgeAppState& state, SettingsLayout layout,
                                         std::vector<int64_t> startupDelayOptions, QWidget* parent)
    : QWidget(parent), state_(state), layout_(layout), startupDelayOptions_(std::move(startupDelayOptions)) {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  // Tight enough that the four sections show whole in the window's first
  // size (1420 x 760 with its menu bar): 12 between them, 10 above and below.
  stack->setContentsMargins(12, 10, 12, 10);
  stack->setSpacing(12);
  // The order of these calls is the order of the sections on the page. Each call also creates its
  // controls and fills their places in controls_.
  stack->addWidget(applicationSection());
  stack->addWidget(networkSection());
  stack->addWidget(receiveRuntimeSection());
  stack->addWidget(diagnosticsSection());
  // The stretch takes the spare height of a tall window, so the sections keep their own heights at
  // the top.
  stack->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = SettingsLayout::settingsScroll(content);
  // A press on the page's background or a button takes no focus: it would
  // end a text edit before the pressed control knew of it. Ending edits on
  // a click elsewhere is the focus dismissal's work.
  scroll->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll);
  // Cleared last, once all sections stand: until then the hour and minute refreshes skip their
  // update.
  constructing_ = false;
}

void GeneralSettingsView::follow(std::initializer_list<Signal> signals, std::function<void()> refresh) {
  for (Signal signal : signals) {
    // Each signal gets its own connection, so an operation that emits two of them runs the refresh
    // twice; a refresh must therefore give the same result when repeated. The page is the
    // receiver, which lets ContentView::showPage cut these connections when the page is replaced.
    QObject::connect(&state_, signal, this, [this, refresh] {
      ++refreshes_;
      refresh();
    });
  }
  // This first run sets the initial value and enabled state. It does not go through the lambda
  // above, so refreshes_ does not count it.
  refresh();
}

ArdvexPillToggle* GeneralSettingsView::pill(const QString& help) {
  // The window's toggle: a 31 x 18 pill with a 14 px knob, no label.
  auto* toggle = new ArdvexPillToggle(QString(), this, 31, 18, 14);
  // Being checkable makes clicked carry the new on/off value, which the handlers take as their
  // argument.
  toggle->setCheckable(true);
  toggle->setToolTip(help);
  return toggle;
}

QWidget* GeneralSettingsView::applicationSection() {
  auto& c = controls_;
  c.login = pill(QStringLiteral("Launch Ardvex automatically every time you log in to this computer."));
  // Listens to clicked rather than toggled: setChecked emits toggled but not clicked, so a refresh
  // from the state is never written back as if the user had acted.
  QObject::connect(c.login, &QAbstractButton::clicked, this, [this](bool on) {
    state_.setStartAtLogin(on);
    // A failed registration re-reads the real status, which may equal the
    // old value and so notify nothing.
    controls_.login->setChecked(state_.startAtLogin());
  });
  follow({&Fields::startAtLoginChanged, &Fields::isUILockedChanged}, [this] {
    controls_.login->setChecked(state_.startAtLogin());
    controls_.login->setEnabled(!state_.isUILocked());
  });

  c.startupDelay = new WidthLockedPicker<int64_t>(
      pickerOptions(general::startupDelayChoices(startupDelayOptions_)),
      Binding<int64_t>{[this] { return state_.startupDelaySeconds(); },
                       [this](const int64_t& seconds) {
                         // The delay is set before the save, so the save finds the new value in
                         // the state.
                         state_.setStartupDelaySeconds(seconds);
                         state_.saveConfiguration();
                       }},
      layout_.startupPickerWidth, this);
  c.startupDelay->setToolTip(
      QStringLiteral("Wait this long after launch before Ardvex starts its connections. Useful if your audio interface "
                     "or network needs a moment to come up at boot. Choose None to start immediately."));
  follow({&Fields::startupDelaySecondsChanged, &Fields::isUILockedChanged}, [this] {
    controls_.startupDelay->refresh();
    controls_.startupDelay->setEnabled(!state_.isUILocked());
  });

  c.taskbar = pill(kTaskbarHelp);
  QObject::connect(c.taskbar, &QAbstractButton::clicked, this, [this](bool on) {
    state_.setShowInDock(on);
    // Reads the state back after the write. If it kept its old value there may be no change
    // signal, and the pill would go on showing the click instead of the setting.
    controls_.taskbar->setChecked(state_.showInDock());
  });
  follow({&Fields::showInDockChanged, &Fields::isUILockedChanged}, [this] {
    auto& toggle = *controls_.taskbar;
    // Asked afresh at each refresh, so a change in the tray's availability shows when one of the
    // two followed signals next fires.
    const auto blocked = taskbarSwitchBlockedReason();
    // Blocked, the switch shows what the window really does: it stays.
    toggle.setChecked(blocked ? true : state_.showInDock());
    // Either condition alone disables the switch, so unlocking the interface does not free it
    // while there is no tray.
    toggle.setEnabled(!state_.isUILocked() && !blocked);
    // The reason goes below the usual help after a blank line, and the plain help returns once
    // nothing blocks the switch.
    toggle.setToolTip(blocked ? kTaskbarHelp + "\n\n" + *blocked : kTaskbarHelp);
  });

  c.folder = new FormControlButton(general::folderLabel(state_.autoSaveFolderPath()), layout_.controlHeight, false, this);
  c.folder->setToolTip(QStringLiteral(
      "Choose the folder where Ardvex continuously overwrites a single configuration file with your current settings."));
  // Leaves the title alone; it changes in the refresh below when the path's signal arrives.
  QObject::connect(c.folder, &QAbstractButton::clicked, this, [this] { state_.chooseAutoSaveFolder(); });
  follow({&Fields::autoSaveFolderPathChanged, &Fields::isUILockedChanged}, [this] {
    controls_.folder->setText(general::folderLabel(state_.autoSaveFolderPath()));
    // The new title may need another width, so the layout is told to ask for the button's size
    // again.
    controls_.folder->updateGeometry();
    controls_.folder->setEnabled(!state_.isUILocked());
  });

  c.autoSaveInterval = new WidthLockedPicker<app::AutoSaveInterval>(
      pickerOptions(general::autoSaveIntervalChoices()),
      Binding<app::AutoSaveInterval>{[this] { return state_.autoSaveInterval(); },
                                     [this](const app::AutoSaveInterval& interval) {
                                       state_.selectAutoSaveInterval(interval);
                                     }},
      layout_.startupPickerWidth, this);
  c.autoSaveInterval->setToolTip(QStringLiteral(
      "How often to overwrite the configuration file. Off disables automatic saving (your chosen folder is kept)."));
  follow({&Fields::autoSaveIntervalChanged, &Fields::isUILockedChanged}, [this] {
    controls_.autoSaveInterval->refresh();
    controls_.autoSaveInterval->setEnabled(!state_.isUILocked());
  });

  const std::vector<QWidget*> rows = {
      layout_.settingsRow(QStringLiteral("Start Automatically at Login"), {c.login}),
      layout_.settingsRow(QStringLiteral("Seconds to Delay Connection Startup"), {c.startupDelay}),
      layout_.settingsRow(QStringLiteral("Show in Taskbar"), {c.taskbar}),
      layout_.settingsRow(QStringLiteral("Auto Save Configuration"), {c.folder, c.autoSaveInterval}),
      restartControls(),
  };
  return layout_.settingsSection(QStringLiteral("Application Settings"), rows);
}

// Describes the hour popup completely from the present state. restartControls uses the same
// description to create the control and later to update it, so the two cannot drift apart.
ArdvexScrollingPopup GeneralSettingsView::hourPopup() const {
  const bool time24h = state_.restartTime24h();
  ArdvexScrollingPopup popup;
  popup.options = general::hourOptions(time24h);
  // The selection must be on the same scale as the options: a stored 15 selects 3 in 12-hour mode
  // and 15 in 24-hour mode.
  popup.selectedValue = static_cast<double>(general::displayedHour(state_.restartHour(), time24h));
  popup.isEnabled = state_.restartScheduleDay() != RestartScheduleDay::off;
  popup.onSelect = [this](double chosen) {
    // Reads the mode and the stored hour at the moment of choice instead of capturing time24h, so
    // a change since the popup was described is respected. With 15 stored in 12-hour mode,
    // choosing 4 stores 16.
    state_.setRestartHour(general::hourForPopupChoice(chosen, state_.restartHour(), state_.restartTime24h()));
  };
  return popup;
}

ArdvexScrollingPopup GeneralSettingsView::minutePopup() const {
  ArdvexScrollingPopup popup;
  popup.options = general::minuteOptions();
  popup.selectedValue = static_cast<double>(state_.restartMinute());
  popup.isEnabled = state_.restartScheduleDay() != RestartScheduleDay::off;
  // The popup hands back a double; rounding, unlike a plain cast, cannot drop a minute when the
  // value lies just below a whole number.
  popup.onSelect = [this](double chosen) { state_.setRestartMinute(static_cast<int64_t>(std::llround(chosen))); };
  return popup;
}

QWidget* GeneralSettingsView::restartControls() {
  auto& c = controls_;
  const auto days = general::restartDayChoices();
  c.restartDay = new WidthLockedPicker<RestartScheduleDay>(
      pickerOptions(days),
      Binding<RestartScheduleDay>{[this] { return state_.restartScheduleDay(); },
                                  [this](const RestartScheduleDay& day) { state_.setRestartScheduleDay(day); }},
      idealPickerWidth(days), this);
  c.restartDay->setToolTip(QStringLiteral(
      "Automatically quit and relaunch Ardvex on a schedule (it resumes audio on its own). Off disables it."));
  follow({&Fields::restartScheduleDayChanged, &Fields::isUILockedChanged}, [this] {
    controls_.restartDay->refresh();
    controls_.restartDay->setEnabled(!state_.isUILocked());
  });

  const auto formats = general::restartFormatChoices();
  c.restartFormat = new WidthLockedPicker<bool>(
      pickerOptions(formats),
      Binding<bool>{[this] { return state_.restartTime24h(); },
                    [this](const bool& time24h) { state_.setRestartTime24h(time24h); }},
      idealPickerWidth(formats), this);
  c.restartFormat->setToolTip(QStringLiteral("Show the restart time as 24-hour or 12-hour (AM/PM)."));
  // The restart day is followed as well, because the format picker is enabled only while a day is
  // chosen.
  follow({&Fields::restartTime24hChanged, &Fields::restartScheduleDayChanged, &Fields::isUILockedChanged}, [this] {
    controls_.restartFormat->refresh();
    controls_.restartFormat->setEnabled(!state_.isUILocked() &&
                                        state_.restartScheduleDay() != RestartScheduleDay::off);
  });

  // release gives up the returned pointer's ownership; from here the widget belongs to Qt's parent
  // tree, which deletes it with the page.
  c.hour = hourPopup().make(this).release();
  c.hour->setToolTip(QStringLiteral("Hour"));
  // The format signal matters here too: switching it changes both the list, 0-23 or 1-12, and the
  // number that stands for the stored hour.
  follow({&Fields::restartTime24hChanged, &Fields::restartHourChanged, &Fields::restartScheduleDayChanged}, [this] {
    // The run that follow makes at once falls within construction, when the control has just been
    // made from the same description, so it is skipped.
    if (!constructing_) hourPopup().update(*controls_.hour);
  });

  c.minute = minutePopup().make(this).release();
  c.minute->setToolTip(QStringLiteral("Minute"));
  follow({&Fields::restartMinuteChanged, &Fields::restartScheduleDayChanged}, [this] {
    if (!constructing_) minutePopup().update(*controls_.minute);
  });

  const auto halves = general::meridiemChoices();
  // Shares the stored hour with the hour popup and has no field of its own. With 15 stored it
  // shows PM beside 3; choosing AM stores 3, and the popup still shows 3.
  c.meridiem = new WidthLockedPicker<bool>(
      pickerOptions(halves),
      Binding<bool>{[this] { return general::isPM(state_.restartHour()); },
                    [this](const bool& pm) { state_.setRestartHour(general::hourForMeridiem(pm, state_.restartHour())); }},
      idealPickerWidth(halves), this);
  c.meridiem->setToolTip(QStringLiteral("AM / PM"));
  follow({&Fields::restartTime24hChanged, &Fields::restartHourChanged, &Fields::restartScheduleDayChanged,
          &Fields::isUILockedChanged},
         [this] {
           controls_.meridiem->refresh();
           // In 24-hour mode the hour itself tells the half of the day, so the picker is hidden
           // rather than disabled.
           controls_.meridiem->setHidden(state_.restartTime24h());
           controls_.meridiem->setEnabled(!state_.isUILocked() &&
                                          state_.restartScheduleDay() != RestartScheduleDay::off);
         });

  return layout_.settingsRow(QStringLiteral("Scheduled Restart"),
                             {c.restartDay, c.restartFormat, c.hour, c.minute, c.meridiem});
}

std::optional<QString> GeneralSettingsView::taskbarSwitchBlockedReason() const {
  // Without a tray a window out of the taskbar could not be reached again.
  if (!state_.platform().ui->trayAvailable()) return QStringLiteral("No system tray: Ardvex stays in the taskbar.");
  // An empty result means the switch may be used; the refresh in applicationSection tests it as a
  // condition.
  return std::nullopt;
}

}  // namespace ardvex::ui
