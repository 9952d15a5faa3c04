/*
 * Turns spec texts into parsed specs, and one-step fields into spec text and back. The cache keeps
 * parsed specs in two generations under one lock and hands them out as shared, constant objects.
 * An automation without a spec gets one generated from its fields, so the rest of the code can
 * work from a text in either case. Fields are filled from the spec for display, and edits to them
 * are patched into the text.
 */
#include "automations/catalogue/specs.h"

#include <google/protobuf/util/message_differencer.h>

#include "base/collections.h"
#include "base/io.h"

namespace orvane::automations {
namespace {

constexpr size_t kCacheGenerationBytes = 8 * MiB;
// Far longer than a loop's pass, so that what the loops use is always met again within a generation.
constexpr Duration kCacheGenerationLife = 1min;

void takeRoleOptions(flow::Simple& simple, const flow::Simple& from) {
  simple.model = from.model;
  simple.effort = from.effort;
  simple.tools = from.tools;
  simple.timeout_minutes = from.timeout_minutes;
}

// The kinds must match first. The accessor for the kind that is not set gives an empty message on
// both sides, so that comparison passes and only the set one decides.
bool sameTiming(const api::Trigger* a, const api::Trigger* b) {
  using google::protobuf::util::MessageDifferencer;
  return a->kind_case() == b->kind_case() && MessageDifferencer::Equals(a->schedule(), b->schedule()) &&
         MessageDifferencer::Equals(a->cron(), b->cron());
}

}  // namespace

Spec::Spec(std::string spec_text) : text(std::move(spec_text)) {
  // Text that does not load is no exception here: the workflow stays empty and the message is kept
  // for whoever has to report it.
  if (const auto error = Try([&] { workflow = flow::Load(text); })) load_error = error->message();
  if (workflow) one_step = flow::Legacy(*workflow);
}

// The pointers lead into this spec's workflow, so the spec must outlive them.
std::vector<const api::Trigger*> Spec::TimedTriggers() const {
  std::vector<const api::Trigger*> timed;
  if (!workflow) return timed;
  for (const api::Trigger& trigger : workflow->triggers()) {
    if (trigger.has_schedule() || trigger.has_cron()) timed.push_back(&trigger);
  }
  return timed;
}

SpecRef SpecCache::Load(const std::string& text) {
  auto state = state_.Lock();
  if (const SpecRef* known = Find(state->recent, text)) return *known;
  // Finding a text in the older generation is not a miss. It is entered into the recent one below,
  // which is how a text still in use outlives the next change of generations.
  SpecRef spec = ValueOr(state->older, text);
  if (!spec) {
    spec = std::make_shared<const Spec>(text);
    ++state->misses;
  }
  const Instant now = clock_.Monotonic();
  // Checked only when a text was not in the recent generation, and before it is added, so one
  // large spec can carry the total past the bound. The older generation is dropped here, but the
  // local reference keeps the spec just found in it alive.
  if (state->recent_bytes > kCacheGenerationBytes || now - state->recent_since >= kCacheGenerationLife) {
    state->older = std::exchange(state->recent, {});
    state->recent_bytes = 0;
    state->recent_since = now;
  }
  // The key is a view of the spec's own text, which the entry itself keeps alive. A view of the
  // argument would dangle once the caller's string is gone.
  state->recent.emplace(spec->text, spec);
  // The bound is of memory: the text, the one-step form that repeats much of it, and the workflow, which weighs many
  // times the text.
  state->recent_bytes += sizeof(Spec) + 2 * text.size() + (spec->workflow ? spec->workflow->SpaceUsedLong() : 0);
  return spec;
}

SpecRef SpecCache::Of(const api::Automation& automation) { return Load(SpecOf(automation)); }

std::string SpecOf(const api::Automation& automation) {
  return automation.spec().empty() ? flow::FromLegacy(SimpleOf(automation)) : automation.spec();
}

flow::Simple SimpleOf(const api::Automation& automation) {
  flow::Simple simple{
      .name = automation.name(),
      .agent = automation.agent(),
      .prompt = automation.prompt(),
      .mode = automation.mode(),
      .model = automation.model(),
      .effort = automation.effort(),
      .timeout_minutes = automation.timeout_minutes(),
  };
  if (automation.has_schedule()) simple.schedule = automation.schedule();
  if (automation.has_tools()) simple.tools = automation.tools();
  if (automation.spec().empty()) return simple;

  const Spec spec(automation.spec());
  if (spec.workflow) simple.description = spec.workflow->description();
  // Options are taken from the spec all together or not at all. If the fields give a model but no
  // time limit, the spec's limit is not mixed in.
  const bool has_options = !simple.model.empty() || !simple.effort.empty() || simple.tools || simple.timeout_minutes;
  if (spec.one_step && !has_options) takeRoleOptions(simple, *spec.one_step);
  return simple;
}

void Fill(api::Automation& automation, const flow::Simple& simple) {
  automation.set_name(simple.name);
  automation.set_agent(simple.agent);
  automation.set_prompt(simple.prompt);
  automation.set_mode(simple.mode);
  // Cleared first, so that a summary without a schedule does not leave the old one standing.
  automation.clear_schedule();
  if (simple.schedule) *automation.mutable_schedule() = *simple.schedule;
  FillRoleOptions(automation, simple);
}

void FillRoleOptions(api::Automation& automation, const flow::Simple& simple) {
  automation.set_model(simple.model);
  automation.set_effort(simple.effort);
  automation.set_timeout_minutes(simple.timeout_minutes);
  automation.clear_tools();
  if (simple.tools) *automation.mutable_tools() = *simple.tools;
}

void SummaryFromSpec(api::Automation& automation, const Spec& spec) {
  // A schedule kind that is set means the fields are already there, and they are left alone.
  if (automation.schedule().kind() != api::SCHEDULE_KIND_UNSPECIFIED || !spec.workflow) return;
  if (spec.one_step) return Fill(automation, *spec.one_step);
  // A multi-step spec with a schedule or cron trigger keeps its kind unspecified; without one it
  // is shown as manual, in the time zone it had.
  if (!spec.TimedTriggers().empty()) return;
  api::Schedule manual;
  manual.set_kind(api::SCHEDULE_KIND_MANUAL);
  manual.set_tz(automation.schedule().tz());
  *automation.mutable_schedule() = manual;
}

std::string PatchSpec(const std::string& text, const flow::Simple& simple) {
  try {
    return flow::Patch(text, simple);
  } catch (const Error& error) {
    // Text that cannot be patched for another reason is written anew from the fields, which loses
    // its comments and layout.
    if (!error.Is(flow::ErrNotRunnable)) return flow::FromLegacy(simple);
    throw MultiStepFieldsError();
  }
}

Error MultiStepFieldsError() {
  return Error(Code::kInvalidArgument, "this automation is a multi-step scenario: pass the whole new spec");
}

bool SameTriggers(const Spec& before, const Spec& after) {
  // The order counts: the same triggers listed the other way round are a difference. Two specs
  // without timed triggers are the same.
  return before.workflow && after.workflow &&
         std::ranges::equal(before.TimedTriggers(), after.TimedTriggers(), sameTiming);
}

}  // namespace orvane::automations
