// The live upgrade: the daemon freezes its windows, writes handoff.json and executes a new image in its own place,
// which inherits the lock, the listeners and the terminals. Any failure before that undoes it all. Thread-safe; owned
// by the daemon.
#pragma once

#include <atomic>
#include <functional>

#include "session/manager.h"

namespace orvane::session {

// How a feature takes part in an upgrade. Any step may be left out; what one throws is logged.
struct UpgradeParticipant {
  std::function<void()> pause;   // before the state is written: stop background work
  std::function<void()> resume;  // after a failure
  std::function<void()> drain;  // once the request is answered, before anything closes: end what clients have under way
  std::function<void()> close;  // just before the exec: release what the new image opens again
  std::function<void()> reopen;  // after a failed exec, before anything resumes
};

class Coordinator {
 public:
  struct Options {
    std::string version;
    int lock_fd = -1, listen_fd = -1;
    std::vector<Path> bin_dirs;  // further folders from which an executable is accepted
    Strings arguments;           // of this process, after its name
  };

  Coordinator(Manager& manager, Options options) : manager_(manager), options_(std::move(options)) {}

  // Before the first upgrade. Participants pause and close in the order in which they joined, and come back in reverse.
  void Join(UpgradeParticipant participant) { participants_.push_back(std::move(participant)); }

  // Returns once the upgrade is under way; the exec follows a moment later, so that the caller can answer first.
  // Errors carry their API code. `pause` runs on this thread.
  void Handoff(const Context& ctx, const Path& candidate);

  // For the shutdown: undoes an upgrade that has not reached its exec, and refuses further ones.
  void Stop();

 private:
  using Step = std::function<void()> UpgradeParticipant::*;

  void forwards(Step step) const;
  void backwards(Step step) const;
  void execLater(const Context& ctx, const UpgradeState& state) const;
  void execImage(const UpgradeState& state) const;
  Path statePath() const { return manager_.DataDir() / "handoff.json"; }

  Manager& manager_;
  const Options options_;
  std::vector<UpgradeParticipant> participants_;
  Semaphore busy_;
  Permit stopped_;
  TaskGroup tasks_;
};

}  // namespace orvane::session
