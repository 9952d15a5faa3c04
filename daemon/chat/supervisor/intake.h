// The way of a transport's events into the journal. It keeps the open turn and the pending permission requests, lets
// the settings and the journal learn from what passes, and imports replayed history. Not thread-safe; the conversation
// guards it.
#pragma once

#include "chat/supervisor/journal.h"
#include "chat/supervisor/open_tool_calls.h"
#include "chat/supervisor/settings.h"

namespace orvane::chat {

class Intake {
 public:
  Intake(const SuperviseConfig& config, Journal& journal, Settings& settings)
      : config_(config), journal_(journal), settings_(settings) {}

  // While an agent starts, its events are held: only the start's result tells which of them are history.
  void Take(Event event);
  void Hold() { held_.emplace(); }

  // The first start imports history into an empty log. After a restart the log has it already.
  void CompleteStart(const SessionInfo& info);
  void CompleteRestart(const SessionInfo& info);

  // The supervisor writes a live turn's two events itself; the transport's only supplies the details of its end. A
  // turn's tool calls that have had no result when it ends, however it ends, are failed first.
  void BeginTurn(std::string turn_id);
  Turn ReportedEnd() const { return reported_end_.value_or(Turn::Ended("end_turn")); }
  void EndTurn(Turn end);
  bool in_turn() const { return !turn_id_.empty(); }

  // Throws InvalidArgument when `option_id` is none of those that the pending request offered; an empty one declines.
  // A request that is not pending passes, for Resolve to tell.
  void CheckOffered(const std::string& request_id, const std::string& option_id);
  // Logs the answer and returns the request, which Take would raise again. Nothing when it is not pending.
  std::optional<Event> Resolve(const std::string& request_id, const std::string& option_id);
  void WithdrawPermissions();
  bool has_permissions() const { return !permissions_.empty(); }

 private:
  void release(const SessionInfo& info, const std::function<void(Event)>& on_history);
  void handle(Event event);
  Events::iterator findPermission(const std::string& request_id);

  const SuperviseConfig& config_;
  Journal& journal_;
  Settings& settings_;
  std::optional<Events> held_{std::in_place};
  std::string turn_id_;
  std::optional<Turn> reported_end_;
  Events permissions_;        // oldest first
  OpenToolCalls tool_calls_;  // of the turn in progress
};

}  // namespace orvane::chat
