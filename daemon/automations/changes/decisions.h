// The user's answer to an agent's pending change. Thread-safe.
#pragma once

#include "automations/catalogue/editor.h"
#include "automations/catalogue/views.h"

namespace orvane::automations {

class Decisions {
 public:
  Decisions(Core& core, Editor& editor, Views& views) : core_(core), editor_(editor), views_(views) {}

  // Nothing when what was approved is a deletion.
  std::optional<api::Automation> Approve(const api::ApproveProposalRequest& request);

  api::Automation Reject(const api::RejectProposalRequest& request);

 private:
  Edit decision(const std::string& id, const std::string& change_id, api::ProposalState state);
  void restore(Edit& edit, api::AutomationChange& change);
  api::Automation commit(const Edit& edit, api::ProposalState state, std::string_view message);

  Core& core_;
  Editor& editor_;
  Views& views_;
};

}  // namespace orvane::automations
