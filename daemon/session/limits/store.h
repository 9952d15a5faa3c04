// The last known usage limits of each agent, in memory and in limits.json. Nothing probes on a timer: limits are learnt
// only while somebody asks. Thread-safe, and no call waits for a probe or the disk; owned by the manager.
#pragma once

#include <map>

#include "base/tasks.h"
#include "session/limits/probes.h"

namespace orvane::session {

class LimitsStore {
 public:
  explicit LimitsStore(const Path& data_dir, const Clock& clock = Clock::Real());

  // For each of Claude Code's responses that passes the cache proxy.
  void ObserveClaude(const HeaderGetter& get);

  // A window whose reset time has come reads as unused. Starts the probes that are due; later calls show their results.
  std::vector<api::AgentLimits> Snapshot();

  // Waits a little for a save under way.
  void Flush(const Context& ctx);

 private:
  using Probe = api::AgentLimits (*)(const Context&, const Path&);
  struct State {
    std::map<std::string, api::AgentLimits> agents;
    std::map<std::string, Instant> tried;
    bool saving = false, unsaved = false;
  };

  void load();
  void put(api::AgentLimits limits);
  void saveLoop();
  void refresh(const std::string& bin, Probe probe);

  const Path path_;
  const Clock& clock_;
  Guarded<State> state_;
  Condition saved_;
  TaskGroup tasks_;
};

}  // namespace orvane::session
