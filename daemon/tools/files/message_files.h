// The files that hold an API message as JSON: a run's progress, and a Space's snapshot of automations and recent runs.
// The node rewrites them only when they change.
#pragma once

#include "api/api.h"
#include "korvel/v0/automation.pb.h"
#include "tools/files/request_folder.h"

namespace orvane::tools {

void WriteProgress(const RequestFolder& folder, const api::RunProgress& progress);
std::optional<api::RunProgress> ReadProgress(const RequestFolder& folder, std::string_view id);

// Only logs a failure.
void WriteSnapshot(const Path& data_dir, const api::SpaceAutomations& snapshot);

// Nothing until the hub has synced the Space once.
std::optional<api::SpaceAutomations> ReadSnapshot(const Path& data_dir, std::string_view workspace_id);

}  // namespace orvane::tools
