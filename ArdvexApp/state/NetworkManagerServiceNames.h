#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <QDBusConnection>

namespace ardvex::app {

// The id of the NetworkManager connection active on `interfaceName` ("Wi-Fi
// at home", "Wired connection 1"), asked over the system bus within
// `budget` in all; nothing without a bus, without NetworkManager, or when it
// does not answer in time. GUI thread (it blocks for at most the budget).
std::optional<std::string> networkManagerConnectionName(const QDBusConnection& systemBus,
                                                        const std::string& interfaceName,
                                                        std::chrono::milliseconds budget = std::chrono::milliseconds(200));

}  // namespace ardvex::app
