// Turns the tool calls that agents write into their transcripts into metering events: a command event for each shell
// command that an agent ran, completed when its result arrives, and a tool-result event for each result. Thread-safe;
// owned by the manager.
#pragma once

#include <deque>

#include "agents/agent.h"
#include "metering/analytics/events.h"
#include "session/tracking/transcript_reader.h"
#include "session/window_table.h"

namespace orvane::session {

inline constexpr size_t kMaxPendingToolUses = 1024;

// Records an event without waiting.
using MeteringRecord = std::function<void(metering::Event)>;

// The attributes that every event of a window carries.
metering::CommonAttrs WindowAttrs(const std::string& install_id, const Sess& window);

// The program name of the window's agent, or "".
std::string AgentBin(const Sess& window);

// Follows one transcript. For one reading at a time; its lock is held for the whole of one.
class CommandTracker {
 public:
  CommandTracker(const agents::Agent& agent, const Path& transcript, metering::CommonAttrs common,
                 MeteringRecord record);

  const Path& transcript() const { return reader_.path(); }
  void Tick(const Context& ctx);

 private:
  struct PendingUse {
    std::string tool, command;
    Time ts;
  };
  struct State {
    std::map<std::string, PendingUse> pending;
    std::deque<std::string> order;  // resolved ids stay until pushed out
  };

  void line(State& state, std::string_view text);
  void emit(const agents::CommandEvent& command, bool final);
  void emitResult(State& state, const agents::ToolResultEvent& result);
  metering::CommonAttrs attrs(Time ts) const;

  const agents::Agent& agent_;
  const bool tool_events_;
  TranscriptReader reader_;  // under the lock of `state_`
  const metering::CommonAttrs common_;
  const MeteringRecord record_;
  Guarded<State> state_;
};

class CommandTracking {
 public:
  CommandTracking(WindowTable& table, std::string install_id, MeteringRecord record)
      : table_(table), install_id_(std::move(install_id)), record_(std::move(record)) {}

  // A pass every two seconds while any agent window runs, until `ctx` ends.
  void Run(const Context& ctx, Clock& clock);
  // Of every window as it starts.
  void WindowStarted(const Sess& window);
  void Tick(const Context& ctx);

  // Reads an ended window's transcript a last time and forgets it.
  void Finalize(const Sess& window);

 private:
  std::shared_ptr<CommandTracker> make(const Sess& window) const;
  bool busy() const;

  WindowTable& table_;
  const std::string install_id_;
  const MeteringRecord record_;
  Guarded<std::map<std::string, std::shared_ptr<CommandTracker>>> trackers_;
  Wakeup agent_started_;
};

}  // namespace orvane::session
