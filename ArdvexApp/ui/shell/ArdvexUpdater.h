#pragma once

#include <string>

namespace ardvex::platform {
class UiServices;
}

namespace ardvex::ui {

// The program does not update itself: no feed, no keys, no schedule, no
// downloads (running code fetched at run time unchecked is not something
// to ship). What stays is the one holder, created once on first use, and
// the user's update check, which says so.
class ArdvexUpdater {
 public:
  static constexpr const char* kNotice =
      "Ardvex does not update itself. Install a newer version the way this one was installed.";

  // Created on first use, thread-safely, and kept until the process ends.
  static ArdvexUpdater& shared();
  static bool exists();

  // The user asked for an update check: the notice with "Version " and the
  // running version, one "OK" button.
  void checkForUpdates(platform::UiServices& ui, const std::string& version);

 private:
  ArdvexUpdater() = default;
};

}  // namespace ardvex::ui
