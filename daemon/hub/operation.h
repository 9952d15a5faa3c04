// Reports the steps of a long Space, server or VM operation on the event bus. Thread-safe; owned by the request.
#pragma once

#include "hub/event_bus.h"

namespace orvane::hub {

class Operation {
 public:
  struct Step {
    std::string key, label;
  };

  // Announces every step. Without an id from the client, the operation is silent.
  Operation(EventBus& bus, const std::string& id, std::vector<Step> steps);

  // The current step is done, and that one runs.
  void Next(std::string_view key);
  void Note(const std::string& detail, uint32_t percent = 0);

  // Later events carry the Space.
  void Workspace(const std::string& workspace_id) { progress_.Lock()->set_workspace_id(workspace_id); }

  // Runs the operation's work, and reports how that ended.
  template <class Work>
  auto Run(Work work) try {
    auto result = work();
    End(std::nullopt);
    return result;
  } catch (const std::exception&) {
    End(Error::Current());
    throw;
  }
  void End(const std::optional<Error>& error);

 private:
  void select(api::WorkspaceProgress& progress, size_t index) const;
  void emit(api::WorkspaceProgress& progress, api::ProgressState state, bool final = false) const;

  EventBus& bus_;
  const std::vector<Step> steps_;
  Guarded<api::WorkspaceProgress> progress_;  // of the current step; without a `step` before the first
};

}  // namespace orvane::hub
