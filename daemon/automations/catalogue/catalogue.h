// The user's own work on the catalogue: saving, checking and deleting automations, their versions, and each Space's
// setting. Thread-safe.
#pragma once

#include "automations/catalogue/editor.h"
#include "automations/catalogue/views.h"

namespace orvane::automations {

class Catalogue {
 public:
  Catalogue(Core& core, Editor& editor, Views& views) : core_(core), editor_(editor), views_(views) {}

  api::ListAutomationsResponse List(const std::string& workspace_id);

  // Creates an automation from a form without an id, or edits the one it names.
  api::Automation Save(const Context& ctx, api::Automation form);

  void Delete(const std::string& id);

  // The problems of a spec or a form are the answer, not a failure. Stores nothing.
  api::ValidateAutomationResponse Validate(const api::ValidateAutomationRequest& request);

  std::vector<api::AutomationVersion> ListVersions(const std::string& id);
  api::Automation RestoreVersion(const std::string& id, uint32_t revision);
  void DeleteVersions(const std::string& id, const std::vector<uint32_t>& revisions);

  api::SpaceAutomationSettings SpaceSettings(const std::string& workspace_id);
  api::SpaceAutomationSettings SetSpaceSettings(const Context& ctx, const api::SpaceAutomationSettings& settings);

 private:
  Edit create(const api::Automation& form, const std::string& spec);
  Edit update(const Record& stored, const api::Automation& form, const std::string& spec);

  Core& core_;
  Editor& editor_;
  Views& views_;
};

}  // namespace orvane::automations
