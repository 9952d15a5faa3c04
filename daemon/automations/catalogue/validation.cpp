#include "automations/catalogue/validation.h"

#include <google/protobuf/util/message_differencer.h>

#include "automations/model.h"
#include "automations/schedule/schedule.h"
#include "base/collections.h"

namespace orvane::automations {
namespace {

void checkScheduleTrigger(const api::Schedule& schedule) {
  if (schedule.kind() == api::SCHEDULE_KIND_MANUAL) {
    throw Error("manual is not a schedule: remove the schedule trigger to run the automation only by hand");
  }
  ValidateSchedule(schedule);
}

api::Role roleOf(const api::Automation& automation) {
  api::Role role;
  role.set_agent(automation.agent());
  role.set_model(automation.model());
  role.set_effort(automation.effort());
  if (automation.has_tools()) *role.mutable_tools() = automation.tools();
  return role;
}

void checkOneStep(const api::Automation& automation) {
  if (IsBlank(automation.prompt())) throw Error("prompt is required");
  if (!KnownAgent(automation.agent())) {
    throw Error("agent {} cannot run automations: want one of {}", Quote(automation.agent()), Join(kAgents, ", "));
  }
  const bool read_only = automation.mode() == api::AUTOMATION_MODE_READ_ONLY;
  if (!read_only && automation.mode() != api::AUTOMATION_MODE_CHANGES_CODE) {
    throw Error("mode {} is not supported", EnumText(automation.mode()));
  }
  Wrapping("schedule", [&] {
    if (!automation.has_schedule()) throw Error("schedule is required");
    ValidateSchedule(automation.schedule());
  });
  flow::RoleCheck(read_only, roleOf(automation));
  if (automation.timeout_minutes() > flow::kMaxTimeoutMinutes) {
    throw Error("time limit {} min is longer than {}", automation.timeout_minutes(), flow::kMaxTimeoutMinutes);
  }
}

// Whether a message that the form asks for differs from the one shown, or none is shown. An empty one asks for nothing.
template <class Message>
bool asksOtherThan(bool asked, const Message& wanted, const std::optional<Message>& shown) {
  using google::protobuf::util::MessageDifferencer;
  return asked && wanted.ByteSizeLong() != 0 && !(shown && MessageDifferencer::Equals(wanted, *shown));
}

// Whether the form asks for a field that the flat view of a scenario does not show: only its spec can say that. A field
// left empty asks for nothing.
bool changesSummary(const api::Automation& form, const flow::Simple& summary) {
  const auto differs = [](std::string_view wanted, std::string_view shown) {
    return !IsBlank(wanted) && Trim(wanted) != Trim(shown);
  };
  return differs(form.name(), summary.name) || differs(form.prompt(), summary.prompt) ||
         differs(form.agent(), summary.agent) || differs(form.model(), summary.model) ||
         differs(form.effort(), summary.effort) ||
         (form.mode() != api::AUTOMATION_MODE_UNSPECIFIED && form.mode() != summary.mode) ||
         (form.timeout_minutes() != 0 && form.timeout_minutes() != summary.timeout_minutes) ||
         asksOtherThan(form.has_schedule(), form.schedule(), summary.schedule) ||
         asksOtherThan(form.has_tools(), form.tools(), summary.tools);
}

// A client that sends a one-step spec unchanged, as it was listed, asks to keep it: what the form leaves out of the
// fields that a one-step automation must have comes from that spec. A field that the form does give is an edit.
void fillRequiredFromSpec(api::Automation& form, const flow::Simple& stored) {
  if (IsBlank(form.name())) form.set_name(stored.name);
  if (IsBlank(form.prompt())) form.set_prompt(stored.prompt);
  if (IsBlank(form.agent())) form.set_agent(stored.agent);
  if (form.mode() == api::AUTOMATION_MODE_UNSPECIFIED) form.set_mode(stored.mode);
  if (!form.has_schedule() && stored.schedule) *form.mutable_schedule() = *stored.schedule;
}

}  // namespace

bool KnownAgent(const std::string& agent) { return Has(kAgents, agent); }

flow::ValidationErrors ProblemsOf(const api::Workflow& workflow) {
  return flow::Validate(workflow,
                        {.agent_ok = KnownAgent, .schedule = checkScheduleTrigger, .role_ok = flow::RoleCheck});
}

flow::Simple CheckedSummary(const Spec& spec) {
  if (!spec.workflow) throw Error(Code::kInvalidArgument, "spec: {}", spec.load_error);
  if (const auto problems = ProblemsOf(*spec.workflow); !problems.empty()) {
    throw Error(Code::kInvalidArgument, "spec: {}", flow::Describe(problems));
  }
  return flow::Summary(*spec.workflow);
}

void ValidateFields(const api::Automation& automation, bool multi_step) {
  FailingAs(Code::kInvalidArgument, [&] {
    if (IsBlank(automation.name())) throw Error("name is required");
    if (RuneCount(Trim(automation.name())) > flow::kMaxNameRunes) {
      throw Error("name is longer than {} characters", flow::kMaxNameRunes);
    }
    if (!multi_step) checkOneStep(automation);
  });
}

BuiltSpec BuildSpec(api::Automation& form, const api::Automation* stored) {
  const std::optional<Spec> before = stored ? std::optional(Spec(SpecOf(*stored))) : std::nullopt;

  // A client that edits the fields sends the old spec along with them.
  std::optional<Spec> whole;
  const bool unchanged = before && !form.spec().empty() && Trim(form.spec()) == Trim(before->text);
  if (!form.spec().empty() && !unchanged) {
    Fill(form, CheckedSummary(whole.emplace(form.spec())));
  } else if (unchanged && before->one_step) {
    fillRequiredFromSpec(form, *before->one_step);
  } else if (before && before->multi_step()) {
    whole = before;
    const flow::Simple summary = flow::Summary(*whole->workflow);
    if (changesSummary(form, summary)) throw MultiStepFieldsError();
    Fill(form, summary);
  }
  form.set_name(Trimmed(form.name()));
  if (form.mode() == api::AUTOMATION_MODE_UNSPECIFIED) form.set_mode(api::AUTOMATION_MODE_READ_ONLY);

  const auto field_error = Try([&] { ValidateFields(form, whole && whole->multi_step()); });
  if (whole) return {whole->text, field_error};
  flow::Simple simple = SimpleOf(form);
  if (!before) return {flow::FromLegacy(simple), field_error};
  simple.description = before->workflow ? before->workflow->description() : "";
  return {PatchSpec(before->text, simple), field_error};
}

}  // namespace orvane::automations
