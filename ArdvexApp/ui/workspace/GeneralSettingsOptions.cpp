/*
 * Turns the state's values into titled choices for the General page's pickers and converts between
 * the stored restart hour and what the popups show. One hour on the 24-hour clock is stored; the
 * 12-hour number and the AM/PM half are both derived from it. displayedHour and isPM take it apart
 * for display, while hourForPopupChoice and hourForMeridiem put a new one together from the part
 * the user changed and the part of the old hour that stays.
 */
#include "ArdvexApp/ui/workspace/GeneralSettingsOptions.h"

#include <cmath>

#include "ArdvexApp/ui/controls/StrideValues.h"

namespace ardvex::ui::general {
namespace {

// The cast matches %d, which reads an int; an int64_t passed through the variable arguments would
// not.
QString twoDigits(int64_t value) { return QString::asprintf("%02d", static_cast<int>(value)); }

int64_t rounded(double value) { return static_cast<int64_t>(std::llround(value)); }

// Remainder into [0, m).
int64_t wrapped(int64_t value, int64_t m) { return ((value % m) + m) % m; }

}  // namespace

std::vector<int64_t> defaultStartupDelayOptions() {
  std::vector<int64_t> seconds{0};
  for (int value : strideValues(5, 60, 5)) seconds.push_back(value);
  return seconds;
}

Choices<int64_t> startupDelayChoices(const std::vector<int64_t>& seconds) {
  Choices<int64_t> choices;
  for (int64_t n : seconds) choices.emplace_back(n, n == 0 ? QStringLiteral("None") : QString::number(n) + " sec");
  return choices;
}

Choices<app::AutoSaveInterval> autoSaveIntervalChoices() {
  Choices<app::AutoSaveInterval> choices;
  for (auto interval : app::allAutoSaveIntervals()) {
    choices.emplace_back(interval, QString::fromUtf8(app::label(interval)));
  }
  return choices;
}

Choices<RestartScheduleDay> restartDayChoices() {
  Choices<RestartScheduleDay> choices;
  for (auto day : kAllRestartScheduleDays) choices.emplace_back(day, QString::fromUtf8(label(day)));
  return choices;
}

Choices<bool> restartFormatChoices() { return {{true, QStringLiteral("24h")}, {false, QStringLiteral("12h")}}; }

Choices<bool> meridiemChoices() { return {{false, QStringLiteral("AM")}, {true, QStringLiteral("PM")}}; }

Choices<std::optional<std::string>> interfaceChoices(const std::vector<app::NetworkInterfaceInfo>& interfaces) {
  Choices<std::optional<std::string>> choices{{std::nullopt, QStringLiteral("Any")}};
  for (const auto& info : interfaces) choices.emplace_back(info.name, QString::fromStdString(info.displayName()));
  return choices;
}

std::vector<ArdvexPopupControl::Option> hourOptions(bool time24h) {
  std::vector<ArdvexPopupControl::Option> options;
  for (int64_t hour = time24h ? 0 : 1; hour <= (time24h ? 23 : 12); ++hour) {
    options.push_back({static_cast<double>(hour), twoDigits(hour)});
  }
  return options;
}

std::vector<ArdvexPopupControl::Option> minuteOptions() {
  std::vector<ArdvexPopupControl::Option> options;
  for (int64_t minute = 0; minute < 60; ++minute) options.push_back({static_cast<double>(minute), twoDigits(minute)});
  return options;
}

// An hour outside the day wraps round in either direction: 25 gives 1 and -1 gives 23.
int64_t hour24(int64_t restartHour) { return wrapped(restartHour, 24); }

int64_t displayedHour(int64_t restartHour, bool time24h) {
  if (time24h) return restartHour;
  const int64_t h = hour24(restartHour);
  // 13 becomes 1, while 0 and 12 both become 0, which the next line shows as 12.
  const int64_t half = h >= 12 ? h - 12 : h;
  return half == 0 ? 12 : half;
}

bool isPM(int64_t restartHour) { return hour24(restartHour) >= 12; }

int64_t hourForPopupChoice(double chosen, int64_t restartHour, bool time24h) {
  // Popup values travel as doubles, so the choice is rounded back to a whole hour.
  const int64_t n = rounded(chosen);
  if (time24h) return n;
  // With 20 stored, choosing 3 gives 3 + 12 = 15. Wrapping by 12 turns a chosen 12 into 0 before
  // the half is added.
  return wrapped(n, 12) + (isPM(restartHour) ? 12 : 0);
}

int64_t hourForMeridiem(bool pm, int64_t restartHour) {
  const int64_t h = hour24(restartHour);
  // 15 switched to AM gives 3, and 0 switched to PM gives 12. Choosing the half already in force
  // returns the same hour.
  return (h >= 12 ? h - 12 : h) + (pm ? 12 : 0);
}

QString folderLabel(const std::string& path) {
  const QString trimmed = QString::fromStdString(path).trimmed();
  // A path of blanks alone counts as no folder.
  if (trimmed.isEmpty()) return QStringLiteral("Choose Folder");
  // A trailing slash names no component of its own; the root has none left.
  QString cut = trimmed;
  while (cut.size() > 1 && cut.endsWith('/')) cut.chop(1);
  // Both "/" and "///" arrive here as "/", for which the last line would return an empty title.
  if (cut == QStringLiteral("/")) return cut;
  // "/data/Audio/" gives "Audio". Without any slash lastIndexOf returns -1, so the cut starts at 0
  // and the whole text is kept.
  return cut.mid(cut.lastIndexOf('/') + 1);
}

}  // namespace ardvex::ui::general
