#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/NetworkInterfaceInfo.h"
#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexCore/policies/RestartScheduleDay.h"

// The General page's choice lists and the arithmetic of its 12-hour restart
// time: pure functions, built afresh from the state's values.
namespace ardvex::ui::general {

template <typename Value>
using Choices = std::vector<std::pair<Value, QString>>;

// 0, then 5 through 60 in steps of 5 (seconds).
std::vector<int64_t> defaultStartupDelayOptions();
// "None" for 0, else "<n> sec".
Choices<int64_t> startupDelayChoices(const std::vector<int64_t>& seconds);
Choices<app::AutoSaveInterval> autoSaveIntervalChoices();
Choices<RestartScheduleDay> restartDayChoices();
// "24h" (true), then "12h" (false).
Choices<bool> restartFormatChoices();
// "AM" (false), then "PM" (true).
Choices<bool> meridiemChoices();
// "Any" (no interface), then each interface by name with its display text.
Choices<std::optional<std::string>> interfaceChoices(const std::vector<app::NetworkInterfaceInfo>& interfaces);

// 0-23 in 24-hour mode, 1-12 otherwise; "%02d" titles.
std::vector<ArdvexPopupControl::Option> hourOptions(bool time24h);
std::vector<ArdvexPopupControl::Option> minuteOptions();

// The stored hour taken into 0-23.
int64_t hour24(int64_t restartHour);
// The hour the popup shows: itself in 24-hour mode; else 1-12.
int64_t displayedHour(int64_t restartHour, bool time24h);
// True in the afternoon half (12-23).
bool isPM(int64_t restartHour);
// The hour stored for a popup choice: in 12-hour mode the half of the day
// is kept, so "12" is 0 in the morning and 12 in the afternoon.
int64_t hourForPopupChoice(double chosen, int64_t restartHour, bool time24h);
// The hour stored when the half of the day is switched.
int64_t hourForMeridiem(bool pm, int64_t restartHour);

// The folder button's title: the trimmed path's last folder, else
// "Choose Folder".
QString folderLabel(const std::string& path);

}  // namespace ardvex::ui::general
