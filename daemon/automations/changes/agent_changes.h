// What agents do to the catalogue: propose, edit and delete automations. Unless a change is harmless it leaves its
// automation switched off until the user has decided. A refused change writes nothing. Thread-safe.
#pragma once

#include "automations/catalogue/editor.h"
#include "automations/catalogue/views.h"
#include "automations/changes/read_only_commands.h"

namespace orvane::automations {

struct Proposer {
  std::string label;                // shown as the author
  std::string node_id, session_id;  // of its window, when it has one
  bool must_serve_space = false;    // the Space has to be on that node
};

struct ChangeRequest {
  Proposer by;
  std::string workspace_id;
  api::ChangeKind kind;
  std::string automation_id;
  std::string spec;
  std::optional<api::Automation> fields;  // in place of a spec
  uint32_t base_revision = 0;             // what the agent read
  std::optional<Answer> answer;           // to be filled in and stored with the change
};

// Records the decision on a change.
void Decide(Change& change, api::ProposalState state, int64_t now_ms, std::string_view message = "");

class AgentChanges {
 public:
  using Listener = std::function<void(const api::AutomationProposedEvent&)>;

  AgentChanges(Core& core, Editor& editor, Views& views, CodeHost code_host, Listener on_proposed)
      : core_(core),
        editor_(editor),
        views_(views),
        code_host_(std::move(code_host)),
        on_proposed_(std::move(on_proposed)) {}

  // Returns the automation as the change left it.
  api::Automation Apply(const Context& ctx, const ChangeRequest& request);

 private:
  api::Automation propose(const Context& ctx, const ChangeRequest& request);
  api::Automation edit(const Context& ctx, const ChangeRequest& request);
  api::Automation editUpdate(const ChangeRequest& request, const Record& record, std::optional<Change> pending);
  api::Automation editDelete(const ChangeRequest& request, const Record& record);
  api::Automation deleteWhilePending(const ChangeRequest& request, const Record& record, Change pending);

  std::optional<Change> pendingOf(const Record& record);
  void checkNode(const Context& ctx, const Proposer& by, const std::string& workspace_id);
  void checkLimit(const Proposer& by, const std::string& workspace_id);
  Change newChange(const Proposer& by, api::ChangeKind kind, const api::Automation& automation, int64_t now_ms);
  api::Automation commit(Edit& edit, const ChangeRequest& request, api::ProposalState state, std::string_view message);
  api::Automation announce(api::Automation view);

  Core& core_;
  Editor& editor_;
  Views& views_;
  const CodeHost code_host_;
  const Listener on_proposed_;
};

}  // namespace orvane::automations
