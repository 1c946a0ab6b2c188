#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ardvex {

// The overall state of a connection as the application shows it.
enum class ConnectionState : uint8_t { idle, connecting, connected, error };

inline constexpr std::array<ConnectionState, 4> kAllConnectionStates = {
    ConnectionState::idle, ConnectionState::connecting, ConnectionState::connected, ConnectionState::error};

constexpr std::string_view rawValue(ConnectionState state) {
  switch (state) {
    case ConnectionState::idle: return "Idle";
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::connected: return "Connected";
    case ConnectionState::error: return "Error";
  }
  return "Idle";
}

// Exactly the raw texts above (case-sensitive); nothing for any other text.
constexpr std::optional<ConnectionState> connectionStateFromRawValue(std::string_view text) {
  for (const ConnectionState state : kAllConnectionStates) {
    if (rawValue(state) == text) return state;
  }
  return std::nullopt;
}

}  // namespace ardvex
