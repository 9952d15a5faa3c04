// What every writer of the catalogue shares: the one lock under which they read, decide and write, and the steps that
// their changes are made of. Thread-safe; all but Lock and CheckAfter need the lock held.
#pragma once

#include "automations/runs/run_control.h"

namespace orvane::automations {

inline constexpr char kAuthorBeforeVersions[] = "before versions";

class Editor {
 public:
  Editor(Core& core, RunControl& runs) : core_(core), runs_(runs) {}

  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  // An edit of `record`, made now.
  Edit Begin(Record record) { return {.record = std::move(record), .now_ms = core_.clock.NowMs()}; }

  // Makes `spec` the next revision of the edit's automation. `before` is empty for a new one. Timed triggers that
  // differ from those before count from now.
  void Revise(Edit& edit, const std::string& before, const std::string& spec, const std::string& author,
              const std::string& change_id = "");

  // Makes an old version's text the next revision, if it is still valid.
  void Restore(Edit& edit, const api::AutomationVersion& version, const std::string& change_id = "");

  // Cancels the automation's runs, deletes it, and clears its runs off their nodes in the background.
  void RemoveNow(const std::string& automation_id, std::optional<Answer> answer = {});

  // What was queued was meant to run the old text.
  void SkipQueued(const std::string& automation_id, std::string_view reason) {
    runs_.SkipQueued(automation_id, reason);
  }

  // Tells the windows that still wait for a decision on this automation. Never throws.
  void NoteDecision(const std::string& automation_id, api::ProposalState state, std::string_view message);

  // Throws unless each after-trigger names another automation of the Space that does not follow this one.
  void CheckAfter(const std::string& workspace_id, const std::string& own_id, const Spec& spec);

 private:
  Core& core_;
  RunControl& runs_;
  std::mutex mutex_;
};

// Switched on, an automation's schedule counts from now: it catches nothing up.
void SetEnabled(Edit& edit, bool enabled);

}  // namespace orvane::automations
