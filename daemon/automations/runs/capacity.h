// What may hold an agent back: the slots that all runs share, its usage limits, and a pause after it ran out of quota.
// Thread-safe.
#pragma once

#include <atomic>

#include "automations/core.h"
#include "host/settings.h"

namespace orvane::automations {

// The longest that a run waits in the queue.
inline constexpr Duration kQueueWait = 10h;

// Why a run waits, as its `waiting` says.
inline constexpr char kWaitingAfterWake[] = "waiting after system wake";
inline constexpr char kWaitingForAgentSlots[] = "agent slots ";

using UsageLimits = std::vector<api::AgentLimits>;

struct LimitHit {
  bool ResetsBy(Time t) const { return resets_at && *resets_at <= t; }

  std::string text;  // "limit: session 92%"
  std::optional<Time> resets_at;
};

// The first session or weekly window of the agent that is nearly used up.
std::optional<LimitHit> LimitWait(const UsageLimits& limits, const std::string& agent, Time now);

// Each pause of an agent is longer than the one before, until it succeeds again. Kept in memory only.
class QuotaPause {
 public:
  // Pauses the agent, unless it is paused already. Returns the end of its pause.
  Time Hit(const std::string& agent, Time now);

  // How a run or a step of the agent ended.
  void NoteAgent(const std::string& agent, const api::RunStatus& status, Time now);

  // "quota: claude until 14:30", or "".
  std::string Reason(const std::string& agent, Time now) const;

 private:
  struct Pause {
    Time until;
    int step = 0;
  };
  Guarded<std::map<std::string, Pause>> pauses_;
};

class Capacity {
 public:
  Capacity(Core& core, host::Settings settings);

  uint32_t MaxAgents() const;
  // 0 is the default. Not once the caller has given up.
  void SetMaxAgents(const Context& ctx, uint32_t count);

  // Held from counting the slots until what takes one is stored, and never across a call to a node.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  // "agent slots 2/2" when none is free, otherwise "".
  std::string AgentSlotsFull();
  std::string ShellSlotsFull();

  UsageLimits Limits(const Context& ctx) { return core_.host.AgentLimits(ctx); }

  QuotaPause quota;

 private:
  Core& core_;
  const host::Settings settings_;
  std::atomic<uint32_t> max_agents_;
  std::mutex mutex_;
  std::mutex set_mutex_;  // held across a change of max_agents_ and its write
};

}  // namespace orvane::automations
