// An automation's spec is the truth about it; its one-step fields are a summary. These go from one to the other.
#pragma once

#include <memory>
#include <unordered_map>

#include "base/clock.h"
#include "base/sync.h"
#include "flow/simple.h"

namespace orvane::automations {

// A spec text and what it says.
struct Spec {
  explicit Spec(std::string spec_text);

  // Only the workflow engine can run it.
  bool multi_step() const { return workflow && !one_step; }

  // Its schedule and cron triggers, in order.
  std::vector<const api::Trigger*> TimedTriggers() const;

  std::string text;
  std::optional<api::Workflow> workflow;  // nothing when it does not load
  std::string load_error;
  std::optional<flow::Simple> one_step;
};
using SpecRef = std::shared_ptr<const Spec>;

// The loops look at every spec every few seconds; this lets them do so without reading any YAML. Thread-safe.
class SpecCache {
 public:
  explicit SpecCache(const Clock& clock) : clock_(clock) {}

  SpecRef Load(const std::string& text);
  SpecRef Of(const api::Automation& automation);

  // How many texts have been read so far.
  uint64_t misses() const { return state_.Lock()->misses; }

 private:
  // When `recent` is full, or has been filling for a while, it becomes `older`, so what is still in use stays and the
  // rest goes: the texts that every save leaves behind are forgotten within two generations' time.
  struct State {
    std::unordered_map<std::string_view, SpecRef> recent, older;
    size_t recent_bytes = 0;
    Instant recent_since;
    uint64_t misses = 0;
  };
  const Clock& clock_;
  Guarded<State> state_;
};

// The stored spec; for an automation from before specs, one made of its fields.
std::string SpecOf(const api::Automation& automation);

// The automation's fields, with what only its spec holds.
flow::Simple SimpleOf(const api::Automation& automation);

// Into the automation's fields: all of the form, or only what has no column in the store.
void Fill(api::Automation& automation, const flow::Simple& simple);
void FillRoleOptions(api::Automation& automation, const flow::Simple& simple);

// Completes the fields of an automation that has nothing but its spec.
void SummaryFromSpec(api::Automation& automation, const Spec& spec);

// A one-step spec changed to say `simple`, in place where that is possible. Throws InvalidArgument for a spec that is
// not one-step, as MultiStepFieldsError.
std::string PatchSpec(const std::string& text, const flow::Simple& simple);
Error MultiStepFieldsError();

// Whether both load and fire at the same times.
bool SameTriggers(const Spec& before, const Spec& after);

}  // namespace orvane::automations
