/*
 * Builds the choice lists for transmit mode, packet latency and receive buffer, and converts
 * between a mode and its numeric pop-up value. The buffer functions work in layers:
 * receiveBufferOptionValues picks the numbers, bufferOptionsOf titles them, and
 * receiveBufferOptions decides whether a row can use the shared list or needs one of its own. The
 * only state kept between calls is that shared list.
 */
#include "ArdvexApp/ui/panels/ConnectionPanelOptions.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::ui {

namespace {
// In milliseconds, and inclusive: a difference of exactly this much still counts as the same
// buffer.
constexpr double kSameValue = 0.01;

// The length is passed along because a string_view need not end in a null character.
QString modeTitle(app::TransmitStreamMode mode) {
  const std::string_view raw = app::rawValue(mode);
  return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

bool onAllowedList(double ms) {
  // The list ascends: the first entry not below ms - 0.01 is the only one
  // that can lie within reach.
  const auto& allowed = ArdvexCodecPolicy::receiveBufferOptionsMs;
  // For 5.005 the search starts at 4.995; an entry of 5 is found there and accepted, being 0.005
  // away.
  const auto it = std::lower_bound(allowed.begin(), allowed.end(), ms - kSameValue);
  return it != allowed.end() && std::abs(*it - ms) <= kSameValue;
}

std::vector<PopupOption> bufferOptionsOf(const std::vector<double>& values) {
  std::vector<PopupOption> options;
  // One more than the values, for the Auto entry.
  options.reserve(values.size() + 1);
  options.push_back({-1, QStringLiteral("Auto")});
  for (double v : values) options.push_back({v, receiveBufferTitle(v)});
  return options;
}
}  // namespace

std::vector<PopupOption> transmitModeOptions(app::TransmitStreamMode current) {
  std::vector<PopupOption> options;
  // The index serves as the pop-up value here, while transmitModePopupValue uses the enumerator's
  // number. The offered modes must therefore stand in enumerator order from 0, or a row would show
  // the wrong choice.
  for (size_t i = 0; i < app::kOfferedTransmitStreamModes.size(); ++i) {
    options.push_back({static_cast<double>(i), modeTitle(app::kOfferedTransmitStreamModes[i])});
  }
  if (current == app::TransmitStreamMode::pcmFloat32) {
    options.push_back({transmitModePopupValue(current), modeTitle(current)});
  }
  return options;
}

double transmitModePopupValue(app::TransmitStreamMode mode) { return static_cast<double>(static_cast<int>(mode)); }

std::optional<app::TransmitStreamMode> transmitModeForPopupValue(double value) {
  // NaN would pass both range tests below, and casting it to int is undefined.
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::round(value);  // halves away from zero
  // The test is on the rounded value: 4.4 still gives mode 4, 4.5 becomes 5 and gives none.
  if (rounded < 0 || rounded > static_cast<double>(app::TransmitStreamMode::pcmFloat32)) return std::nullopt;
  return static_cast<app::TransmitStreamMode>(static_cast<int>(rounded));
}

std::vector<PopupOption> packetLatencyOptions() {
  std::vector<PopupOption> options;
  for (double v : ArdvexCodecPolicy::packetLatencyOptionsMs) {
    // The shortest text that reads back as the value.
    const QString number = v == std::floor(v) ? QString::number(static_cast<long long>(v))
                                              : QString::number(v, 'g', QLocale::FloatingPointShortest);
    options.push_back({v, number + QStringLiteral(" ms")});
  }
  return options;
}

std::vector<double> receiveBufferOptionValues(double currentMs) {
  const auto& allowed = ArdvexCodecPolicy::receiveBufferOptionsMs;
  std::vector<double> values(allowed.begin(), allowed.end());
  if (onAllowedList(currentMs)) return values;
  // Inserting in order keeps the list ascending, which the binary search in
  // ConnectionPanelRowsView::faceTitle relies on.
  values.insert(std::upper_bound(values.begin(), values.end(), currentMs), currentMs);
  return values;
}

QString receiveBufferTitle(double ms) {
  // The unit is chosen before rounding, so 999.6 reads "1000 ms" while 1500 reads "1.50 sec".
  if (ms < 1000) return QString::number(static_cast<long long>(std::round(ms))) + QStringLiteral(" ms");
  return QString::asprintf("%.2f sec", ms / 1000);
}

std::shared_ptr<const std::vector<PopupOption>> receiveBufferOptions(double currentMs) {
  // Built once: thousands of titles, the same for every row on the list.
  static const auto shared =
      std::make_shared<const std::vector<PopupOption>>(bufferOptionsOf(receiveBufferOptionValues(5)));
  // The shared list equals the plain allowed list only while 5 is itself an allowed buffer. A
  // value off the list costs a full build on each call.
  if (onAllowedList(currentMs)) return shared;
  return std::make_shared<const std::vector<PopupOption>>(bufferOptionsOf(receiveBufferOptionValues(currentMs)));
}

}  // namespace ardvex::ui
