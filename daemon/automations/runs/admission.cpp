/*
 * Turns a request to run an automation into a stored run, as a single agent run or as a workflow.
 * Both paths build the run, settle its state, write it in one transaction and only then tell
 * clients. The capacity lock is held from before the checks for running runs and free slots until
 * the row is stored, so two requests cannot both pass on the same count. A single run may stay
 * queued, while a workflow that is not ended at once starts here without asking for an agent slot.
 */
#include "automations/runs/admission.h"

#include "base/json.h"
#include "base/regex.h"
#include "flow/cron.h"
#include "flow/inputs.h"

namespace orvane::automations {
namespace {

// Applied when the slug is plain ASCII, so the cut cannot split a character.
constexpr size_t kSlugMaxBytes = 40;
constexpr int kMaxNumberedBranches = 99;

void endAtOnce(api::Run& run, api::RunState state, const std::string& reason, Time now) {
  run.set_state(state);
  run.set_reason(reason);
  run.set_finished_at_ms(UnixMs(now));
}

void start(api::Run& run, Time now) {
  run.set_state(api::RUN_STATE_RUNNING);
  run.set_started_at_ms(UnixMs(now));
}

// Full access can only be narrowed here: a called run has it when both its automation and its
// parent do, and a test run goes without. A call also takes its parent's mode, whatever its own
// spec says.
WorkflowRun workflowRunOf(api::Run run, const api::Automation& automation, const Spec& spec,
                          const RunRequest& request) {
  WorkflowRun workflow{.run = std::move(run), .spec = spec.text, .full_access = automation.full_access()};
  if (const WorkflowRun* parent = request.parent) {
    workflow.run.set_parent_run_id(parent->run.id());
    workflow.root = parent->root;
    workflow.worktree = request.worktree;
    workflow.mode = parent->mode;
    workflow.full_access &= parent->full_access;
  } else {
    workflow.root = workflow.run.id();
    if (spec.workflow->mode() != api::AUTOMATION_MODE_UNSPECIFIED) workflow.mode = spec.workflow->mode();
    workflow.full_access &= request.trigger != api::RUN_TRIGGER_TEST;
  }
  return workflow;
}

}  // namespace

std::optional<Admitted> Admission::Admit(const Record& record, const RunRequest& request) {
  const SpecRef spec = core_.specs.Of(record.automation);
  return spec->multi_step() ? AdmitWorkflow(record, *spec, request) : AdmitSingle(record, request);
}

std::optional<Admitted> Admission::AdmitSingle(const Record& record, const RunRequest& request) {
  const api::Automation& automation = record.automation;
  // Read before the lock is taken, because the lock must not be held across a call to a node.
  const UsageLimits limits = capacity_.Limits({});
  const auto lock = capacity_.Lock();
  const Time now = core_.clock.Now();
  api::Run run = newRun(automation, request, now);
  // Claimed before the row is stored, so no other task can take the run between its insert and its
  // launch. A run that does not start lets go of the claim on return.
  Permit claim = Claim(run.id());

  const auto limit = LimitWait(limits, run.agent(), now);
  // With a queue wait of 10h, a limit hit at 12:00 that resets at 21:00 leaves the run queued, but
  // one that resets at 23:00 or at an unknown time skips it.
  if (!IsFinal(run.state()) && limit && !limit->ResetsBy(now + kQueueWait)) {
    endAtOnce(run, api::RUN_STATE_SKIPPED, limit->text, now);
  }
  std::string waiting;
  if (!IsFinal(run.state())) {
    waiting = waitingReason(run, limit, now);
    if (waiting.empty()) start(run, now);
    // A queued run gets its branch now too, so the name carries the time of admission.
    if (automation.mode() == api::AUTOMATION_MODE_CHANGES_CODE) run.set_branch(BranchFor(automation, now));
  }
  if (!store(record, request, run, [&] { core_.store.runs.InsertRun(run, UnixMs(now)); })) return std::nullopt;

  // A run that starts is announced once its node has taken it.
  if (run.state() == api::RUN_STATE_RUNNING) return Admitted{std::move(run), std::move(claim)};
  progress_.SetWaiting(run.id(), waiting);
  events_.Emit(run);
  return Admitted{std::move(run)};
}

std::optional<Admitted> Admission::AdmitWorkflow(const Record& record, const Spec& spec, const RunRequest& request) {
  const api::Automation& automation = record.automation;
  TextMap inputs;
  // Nobody waits for the answer to a timed fire, so its bad inputs are recorded instead.
  const auto bad_inputs = Try([&] { inputs = flow::Inputs(*spec.workflow, request.inputs); });
  // Thrown before anything is stored, so a caller who is waiting gets the error and no run is left
  // behind.
  if (bad_inputs && !request.scheduled_at_ms) throw bad_inputs->WithCode(Code::kInvalidArgument);
  if (!request.event.empty()) inputs[flow::kEventVariable] = json::Encode(request.event);

  const auto lock = capacity_.Lock();
  const Time now = core_.clock.Now();
  WorkflowRun workflow = workflowRunOf(newRun(automation, request, now), automation, spec, request);
  // Refers into the workflow, so the inputs, state and branch set below are part of what is
  // inserted.
  api::Run& run = workflow.run;
  run.mutable_inputs()->insert(inputs.begin(), inputs.end());
  // A skip that the request asked for stands, but one for "already running" is replaced by this
  // failure.
  if (bad_inputs && request.skip_reason.empty()) {
    endAtOnce(run, api::RUN_STATE_FAILED, "inputs: " + bad_inputs->message(), now);
  }
  if (!IsFinal(run.state())) {
    start(run, now);
    // A called run works in the worktree that its request names, so it gets no branch of its own.
    const bool owns_branch = !workflow.called() && workflow.mode == api::AUTOMATION_MODE_CHANGES_CODE;
    if (owns_branch) run.set_branch(BranchFor(automation, now));
  }
  if (!store(record, request, run, [&] { core_.store.runs.InsertWorkflowRun(workflow, UnixMs(now)); })) {
    return std::nullopt;
  }
  events_.Emit(run);
  return Admitted{std::move(run)};
}

// Queued, unless it has to be skipped whatever its kind.
api::Run Admission::newRun(const api::Automation& automation, const RunRequest& request, Time now) {
  api::Run run;
  run.set_id(core_.new_id());
  run.set_automation_id(automation.id());
  run.set_workspace_id(automation.workspace_id());
  run.set_agent(automation.agent());
  run.set_trigger(request.trigger);
  run.set_caller(request.caller);
  run.set_requested_by_session_id(request.session);
  run.set_after_of(request.after_of);
  run.set_scheduled_at_ms(request.scheduled_at_ms);
  run.set_state(api::RUN_STATE_QUEUED);
  if (!request.skip_reason.empty()) {
    endAtOnce(run, api::RUN_STATE_SKIPPED, request.skip_reason, now);
  } else if (!request.parent && core_.store.runs.Active(automation.id())) {
    // A call is exempt from this check. For the rest it relies on the caller holding the capacity
    // lock until the insert.
    endAtOnce(run, api::RUN_STATE_SKIPPED, "already running", now);
  }
  return run;
}

// Must come before the insert, since the slot count covers stored runs: with one of two slots
// used, 1 < 2 lets this run start.
std::string Admission::waitingReason(const api::Run& run, const std::optional<LimitHit>& limit, Time now) {
  return limit ? limit->text : FirstNonEmpty({capacity_.quota.Reason(run.agent(), now), capacity_.AgentSlotsFull()});
}

bool Admission::store(const Record& record, const RunRequest& request, const api::Run& run,
                      const std::function<void()>& insert) {
  return core_.store.Transaction([&] {
    // Skipped and failed runs use up their due time as well. When it was already dealt with,
    // nothing is written.
    if (run.scheduled_at_ms() && !core_.store.runs.ConsumeFire(run, record.last_scheduled_ms)) return false;
    insert();
    if (request.also_store) request.also_store(run);
    return true;
  });
}

std::string Admission::BranchFor(const api::Automation& automation, Time now) {
  TimeZone zone = TimeZone::Local();
  // An invalid zone is ignored, and the local one stays.
  Try([&] { zone = flow::TriggerZone(automation.schedule().tz()); });
  const std::string base = fmt::format("orvane/{}/{}", Slug(automation.name()), zone.Format("%Y%m%d-%H%M", now));
  // The second branch of the same name and minute ends in "-2", the last numbered one in "-99".
  // After that, part of a new id is added without another look at the store.
  for (int number = 1; number <= kMaxNumberedBranches; ++number) {
    const std::string branch = number == 1 ? base : fmt::format("{}-{}", base, number);
    if (!core_.store.runs.BranchTaken(branch)) return branch;
  }
  return base + "-" + core_.new_id().substr(0, 8);
}

std::string Slug(std::string_view name) {
  static const Regex non_slug("[^a-z0-9]+");
  const std::string dashed = non_slug.ReplaceAll(ToLower(RepairUtf8(name)), "-");
  // "Fix CI: #42!" becomes "fix-ci-42". The second trim removes a dash that the cut may leave at
  // the end, and a name with no usable characters becomes "automation".
  return FirstNonEmpty({TrimRight(Trim(dashed, "-").substr(0, kSlugMaxBytes), "-"), "automation"});
}

}  // namespace orvane::automations
