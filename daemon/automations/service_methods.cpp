// The API's methods. Each hands its request to the part that knows; a failure without a code is the store's.

#include "automations/parts.h"

namespace orvane::automations {
namespace {

// Work that can fail belongs inside the handler: an exception without a code leaves here as
// kInternal, while one that has a code, like the kInvalidArgument of SaveAutomation, keeps it.
auto serve(auto&& handler) { return FailingAs(Code::kInternal, handler); }

// Response appears only in the return type, so callers must name it. It can be any message that
// has an automation field.
template <class Response>
Response withAutomation(api::Automation automation) {
  Response response;
  *response.mutable_automation() = std::move(automation);
  return response;
}

// A source that is empty or only blanks is labelled "terminal": "  " trims to "", and
// FirstNonEmpty moves on to the next. The fields stay nullopt when the request carries no
// automation, so that an absent one is not taken for one with every field empty.
ChangeRequest changeRequestOf(const api::ProposeAutomationRequest& request) {
  return {
      .by = {.label = FirstNonEmpty({Trim(request.source()), "terminal"})},
      .workspace_id = request.workspace_id(),
      .kind = request.kind(),
      .automation_id = request.automation_id(),
      .spec = request.spec(),
      .fields = request.has_automation() ? std::optional(request.automation()) : std::nullopt,
      .base_revision = request.base_revision(),
  };
}

}  // namespace

api::ListAutomationsResponse Service::ListAutomations(const Context&, const api::ListAutomationsRequest& request) {
  return serve([&] { return parts_->catalogue.List(request.workspace_id()); });
}

api::SaveAutomationResponse Service::SaveAutomation(const Context& ctx, const api::SaveAutomationRequest& request) {
  return serve([&] {
    // Reading an unset message field gives an empty default and no error, so without this check
    // Save would be handed a blank automation.
    if (!request.has_automation()) throw Error(Code::kInvalidArgument, "automation is required");
    // The answer carries the automation that Save returns, not the one that was sent.
    return withAutomation<api::SaveAutomationResponse>(parts_->catalogue.Save(ctx, request.automation()));
  });
}

api::DeleteAutomationResponse Service::DeleteAutomation(const Context&, const api::DeleteAutomationRequest& request) {
  return serve([&] {
    // The empty response says only that nothing was thrown; a failure reaches the caller as an
    // exception.
    parts_->catalogue.Delete(request.id());
    return api::DeleteAutomationResponse();
  });
}

api::ValidateAutomationResponse Service::ValidateAutomation(const Context&,
                                                            const api::ValidateAutomationRequest& request) {
  return serve([&] { return parts_->catalogue.Validate(request); });
}

api::ListAutomationVersionsResponse Service::ListAutomationVersions(const Context&,
                                                                    const api::ListAutomationVersionsRequest& request) {
  return serve([&] {
    api::ListAutomationVersionsResponse response;
    // Each version is moved out of the list, in the order the catalogue gave. ListVersions must
    // therefore return a list of its own and not a reference to one that it keeps.
    for (auto& version : parts_->catalogue.ListVersions(request.automation_id())) {
      *response.add_versions() = std::move(version);
    }
    return response;
  });
}

api::RestoreAutomationVersionResponse Service::RestoreAutomationVersion(
    const Context&, const api::RestoreAutomationVersionRequest& request) {
  return serve([&] {
    return withAutomation<api::RestoreAutomationVersionResponse>(
        parts_->catalogue.RestoreVersion(request.automation_id(), request.revision()));
  });
}

api::DeleteAutomationVersionsResponse Service::DeleteAutomationVersions(
    const Context&, const api::DeleteAutomationVersionsRequest& request) {
  return serve([&] {
    // The braces copy the repeated field into the container that DeleteVersions takes. An empty
    // request still makes the call, with no revisions.
    parts_->catalogue.DeleteVersions(request.automation_id(), {request.revisions().begin(), request.revisions().end()});
    return api::DeleteAutomationVersionsResponse();
  });
}

api::ProposeAutomationResponse Service::ProposeAutomation(const Context& ctx,
                                                          const api::ProposeAutomationRequest& request) {
  return serve([&] {
    // The request is first put into the form that agent_changes works on, and the automation that
    // Apply returns goes back to the caller.
    return withAutomation<api::ProposeAutomationResponse>(parts_->agent_changes.Apply(ctx, changeRequestOf(request)));
  });
}

api::ApproveProposalResponse Service::ApproveProposal(const Context&, const api::ApproveProposalRequest& request) {
  return serve([&] {
    // Approve may succeed and yet have no automation to return. The response then leaves the field
    // unset, so a caller has to test for it before reading it.
    auto automation = parts_->decisions.Approve(request);
    return automation ? withAutomation<api::ApproveProposalResponse>(std::move(*automation))
                      : api::ApproveProposalResponse();
  });
}

api::RejectProposalResponse Service::RejectProposal(const Context&, const api::RejectProposalRequest& request) {
  return serve([&] { return withAutomation<api::RejectProposalResponse>(parts_->decisions.Reject(request)); });
}

api::RunAutomationResponse Service::RunAutomation(const Context&, const api::RunAutomationRequest& request) {
  return serve([&] {
    api::RunAutomationResponse response;
    *response.mutable_run() = parts_->run_control.RunByHand(request);
    return response;
  });
}

api::ListRunsResponse Service::ListRuns(const Context&, const api::ListRunsRequest& request) {
  return serve([&] { return parts_->history.List(request); });
}

api::GetRunResponse Service::GetRun(const Context& ctx, const api::GetRunRequest& request) {
  return serve([&] { return parts_->history.Get(ctx, request); });
}

api::CancelRunResponse Service::CancelRun(const Context&, const api::CancelRunRequest& request) {
  return serve([&] {
    // The id goes through RequireRun first, and Cancel gets the id of the run found there.
    // DrainRun passes its id on as it came.
    parts_->run_control.Cancel(parts_->core.RequireRun(request.id()).id());
    return api::CancelRunResponse();
  });
}

api::DrainRunResponse Service::DrainRun(const Context&, const api::DrainRunRequest& request) {
  return serve([&] {
    parts_->run_control.Drain(request.id());
    return api::DrainRunResponse();
  });
}

api::MarkRunsReadResponse Service::MarkRunsRead(const Context&, const api::MarkRunsReadRequest& request) {
  return serve([&] { return parts_->history.MarkRead(request); });
}

api::GetAutomationSettingsResponse Service::GetAutomationSettings(const Context&,
                                                                  const api::GetAutomationSettingsRequest&) {
  // Outside serve, so an exception from MaxAgents would keep the form in which it was thrown.
  api::GetAutomationSettingsResponse response;
  response.mutable_settings()->set_max_agents(parts_->capacity.MaxAgents());
  return response;
}

api::SetAutomationSettingsResponse Service::SetAutomationSettings(const Context& ctx,
                                                                  const api::SetAutomationSettingsRequest& request) {
  return serve([&] {
    // The limit is set before the queue is looked at, so that runs waiting for a slot are measured
    // against the new number.
    parts_->capacity.SetMaxAgents(ctx, request.settings().max_agents());
    // The context is empty on purpose: launches go on in the background after this call has
    // answered, and one tied to `ctx` could be cut short when the call ends. A failure is
    // swallowed because the setting itself is already stored.
    Try([&] { parts_->queue.StartQueued({}); });  // else the next poll does
    api::SetAutomationSettingsResponse response;
    // Read back and not echoed from the request, so the caller sees the limit that holds now even
    // if it differs from the one asked for.
    response.mutable_settings()->set_max_agents(parts_->capacity.MaxAgents());
    return response;
  });
}

api::GetSpaceAutomationSettingsResponse Service::GetSpaceAutomationSettings(
    const Context&, const api::GetSpaceAutomationSettingsRequest& request) {
  return serve([&] {
    api::GetSpaceAutomationSettingsResponse response;
    *response.mutable_settings() = parts_->catalogue.SpaceSettings(request.workspace_id());
    return response;
  });
}

api::SetSpaceAutomationSettingsResponse Service::SetSpaceAutomationSettings(
    const Context& ctx, const api::SetSpaceAutomationSettingsRequest& request) {
  // Only the settings are passed on, so they must name their Space themselves; the request has no
  // separate workspace id in use here, unlike the getter's.
  return serve([&] {
    api::SetSpaceAutomationSettingsResponse response;
    *response.mutable_settings() = parts_->catalogue.SetSpaceSettings(ctx, request.settings());
    return response;
  });
}

}  // namespace orvane::automations
