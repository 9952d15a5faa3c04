/*
 * Turns the end of one run into runs of the automations that follow it. AfterFinished hands the
 * run to a background task, fireAfter picks the armed followers in the same workspace, and
 * admitAfter requests a run that names its predecessor in `after_of`. That link serves twice: it
 * shows that a follower has already had its run, and afterChain walks back along it to stop loops
 * and long chains.
 */
#include "automations/triggers/after_triggers.h"

#include "automations/triggers/trigger_inputs.h"
#include "base/collections.h"

namespace orvane::automations {
namespace {

constexpr size_t kMaxChainRuns = 4;
constexpr char kCycle[] = "after: cycle", kChainTooLong[] = "after: chain is too long";

// Gives the first trigger that matches, so two matching triggers still make one run. The pointer
// leads into the spec, which the caller must keep alive. With no states listed only a success
// counts.
const api::Trigger* triggerFor(const Spec& spec, std::string_view source, api::RunState state) {
  if (!spec.multi_step()) return nullptr;
  return FindIf(spec.workflow->triggers(), [&](const api::Trigger& trigger) {
    const api::AfterTrigger& after = trigger.after();
    return trigger.has_after() && Trim(after.automation()) == source &&
           (after.states().empty() ? state == api::RUN_STATE_SUCCEEDED : Has(after.states(), state));
  });
}

TextMap afterEvent(const api::Run& run, const std::string& source) {
  return {
      {"kind", "after"},
      {"automation", source},
      {"run_id", run.id()},
      {"state", ToLower(TrimPrefix(EnumText(run.state()), "RUN_STATE_"))},
      {"branch", run.branch()},
      {"pr_url", run.pr_url()},
      {"report", flow::Untrusted(run.id(), OutputOf(run))},
  };
}

}  // namespace

void AfterTriggers::AfterFinished(const api::Run& run) {
  // Where a chain was cut it ends, or automations that follow each other's skipped runs would go on for ever.
  if (run.state() == api::RUN_STATE_SKIPPED && IsOneOf(run.reason(), {kCycle, kChainTooLong})) return;
  // The task holds its own copy of the run, since the caller's may be gone by the time it starts.
  core_.Async({}, "after-triggers", [this, run](const Context&) {
    log::TryOrWarn([&] { fireAfter(run); }, "automations: подписчики after не прочитаны", "run", run.id());
  });
}

void AfterTriggers::fireAfter(const api::Run& run) {
  // Held over both the HasRunAfter check and the admission: otherwise two tasks for one run could
  // each find no follower run and both start one.
  const std::lock_guard lock(examining_);
  Store& store = core_.store;
  const auto name = store.automations.NameOf(run.automation_id());
  if (!name || store.runs.Retried(run.id())) return;  // the retry's end fires instead
  const std::string source = Trimmed(*name);

  for (const Record& follower : store.automations.ArmedIn(run.workspace_id())) {
    const std::string& id = follower.automation.id();
    const SpecRef spec = core_.specs.Of(follower.automation);
    const api::Trigger* trigger = triggerFor(*spec, source, run.state());
    if (!trigger || id == run.automation_id() || store.runs.HasRunAfter(id, run.id())) continue;
    // A follower that fails to start is logged and the rest still get their turn.
    log::TryOrWarn([&] { admitAfter(follower, *trigger, run, source); }, "automations: прогон по after не запущен",
                   "automation", id, "source", run.id());
  }
}

void AfterTriggers::admitAfter(const Record& follower, const api::Trigger& trigger, const api::Run& run,
                               const std::string& source) {
  const TextMap event = afterEvent(run, source);
  const RunRequest request{
      .trigger = api::RUN_TRIGGER_AFTER,
      .caller = "after " + source,
      .inputs = RenderTriggerInputs(trigger, event),
      .event = event,
      .after_of = run.id(),
      .skip_reason = afterChain(run, follower.automation.id()),
  };
  // A refused follower is still admitted, with its reason, so that the user sees a skipped run and
  // not silence.
  request.skip_reason.empty() ? admission_.Admit(follower, request) : admission_.AdmitSingle(follower, request);
}

// Why the follower may not join the chain that ends in `run`, or "".
std::string AfterTriggers::afterChain(api::Run run, const std::string& follower_id) {
  // `length` counts the runs up to and including the one looked at. With A, B, C and D in a row, D
  // is let in because the walk from C ends at A with length 3; a fifth, E, is refused because the
  // walk from D reaches length 4. The cycle is tested first, so a loop that closes at the fourth
  // run is reported as a cycle.
  for (size_t length = 1;; ++length) {
    if (run.automation_id() == follower_id) return kCycle;
    if (length == kMaxChainRuns) return kChainTooLong;
    auto earlier = core_.store.runs.Get(run.after_of());
    if (!earlier) return "";
    run = std::move(*earlier);
  }
}

}  // namespace orvane::automations
