#pragma once

#include <string_view>

namespace ardvex {

// Judges a connection from its status text. Called on the application's
// main thread; not for realtime threads (it builds a collator).
namespace ArdvexLinkHealthWarning {

// Whether a connection's status text names a fault that retrying will not
// cure (a wrong password, name or endpoint, a decryption or encryption
// fault). A text that says it is waiting is never such a fault, even when it
// also names one. Matching ignores letter case by the user's locale.
bool isConfigurationError(std::string_view statusText);

}  // namespace ArdvexLinkHealthWarning
}  // namespace ardvex
