/*
 * Tracks an operation's current step in one guarded message. The public methods here hold its lock
 * until they have published, so events leave in the order of the changes. `select` points the
 * message at a step; `emit` stamps the state and sends it.
 */
#include "hub/operation.h"

#include "base/log.h"

namespace orvane::hub {

Operation::Operation(EventBus& bus, const std::string& id, std::vector<Step> steps)
    : bus_(bus), steps_(std::move(steps)) {
  const auto progress = progress_.Lock();
  progress->set_op_id(id);
  progress->set_total(steps_.size());
  for (size_t index = 0; index < steps_.size(); ++index) {
    select(*progress, index);
    emit(*progress, api::PROGRESS_STATE_UNSPECIFIED);
  }
  // The loop leaves the last step selected; cleared, it keeps the first `Next` from reporting that
  // step done.
  progress->clear_step();
}

void Operation::Next(std::string_view key) {
  const auto progress = progress_.Lock();
  // Precedes the lookup, so an undeclared key still ends the current step, which stays selected.
  emit(*progress, api::PROGRESS_STATE_DONE);
  const auto step = std::ranges::find(steps_, key, &Step::key);
  if (step == steps_.end()) return log::Warn("progress: шаг не объявлен", "op", progress->op_id(), "step", key);
  select(*progress, step - steps_.begin());
  emit(*progress, api::PROGRESS_STATE_RUNNING);
}

void Operation::Note(const std::string& detail, uint32_t percent) {
  const auto progress = progress_.Lock();
  // `select` resets both, so an empty note at 0 percent right after it sends nothing.
  if (progress->detail() == detail && progress->percent() == percent) return;
  progress->set_detail(detail);
  progress->set_percent(percent);
  emit(*progress, api::PROGRESS_STATE_RUNNING);
}

void Operation::End(const std::optional<Error>& error) {
  const auto progress = progress_.Lock();
  // One that ends before its first step ends there: it would otherwise look pending for ever.
  if (progress->step().empty() && !steps_.empty()) select(*progress, 0);
  if (error) progress->set_detail(error->message());
  progress->clear_percent();
  emit(*progress, error ? api::PROGRESS_STATE_FAILED : api::PROGRESS_STATE_DONE, true);
}

// `index` must be below `steps_.size()`; nothing here checks it.
void Operation::select(api::WorkspaceProgress& progress, size_t index) const {
  progress.set_index(index);
  progress.set_step(steps_[index].key);
  progress.set_label(steps_[index].label);
  progress.clear_detail();
  progress.clear_percent();
}

void Operation::emit(api::WorkspaceProgress& progress, api::ProgressState state, bool final) const {
  // With no steps declared, even the final event is dropped here.
  if (progress.op_id().empty() || progress.step().empty()) return;
  progress.set_state(state);
  bus_.Publish(progress, final);
}

}  // namespace orvane::hub
