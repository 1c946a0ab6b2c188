#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ArdvexApp/state/model/Uuid.h"

namespace ardvex::app {

// Each row's run of refusals for one reason: a peer that retries with the
// wrong password every second or two is reported when the run begins and,
// with its count, when it ends (the peer passes, another reason follows,
// the row changes or goes), instead of once per try. GUI thread.
class RefusalRuns {
 public:
  struct Run {
    std::string reason;
    std::string line;  // the session-log line that began it
    int64_t count = 0;
  };
  struct Noted {
    std::optional<Run> ended;  // the row's run of another reason
    bool began = false;        // this refusal begins a run
  };

  // A refusal of the row's peer for `reason`, reported by `line`.
  Noted note(const Uuid& id, const std::string& reason, const std::string& line) {
    Noted noted;
    auto [run, inserted] = runs_.try_emplace(id);
    if (!inserted && run->second.reason == reason) {
      ++run->second.count;
      return noted;
    }
    if (!inserted) noted.ended = std::move(run->second);
    run->second = Run{reason, line, 1};
    noted.began = true;
    return noted;
  }
  // The row's run, ended.
  std::optional<Run> end(const Uuid& id) {
    auto run = runs_.find(id);
    if (run == runs_.end()) return std::nullopt;
    Run ended = std::move(run->second);
    runs_.erase(run);
    return ended;
  }

 private:
  std::map<Uuid, Run> runs_;
};

}  // namespace ardvex::app
