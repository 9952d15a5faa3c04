/*
 * Turns the state of a run into one line of text and decides when a line is worth sending. The
 * reporter remembers the last line it sent, without its elapsed time, and when it sent it.
 */
#include "tools/automation/progress.h"

#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

constexpr Duration kProgressEvery = 20s;

// Names the step that started last and counts the rest: with three active steps the line ends in
// "(+2 more)". A step without an agent is shown as "shell".
std::string activityText(const api::Run& run) {
  if (run.active_steps().empty()) return Mention(" — waiting: ", run.waiting());
  const api::StepRun& latest = *std::ranges::max_element(run.active_steps(), {}, &api::StepRun::started_at_ms);
  const int others = run.active_steps_size() - 1;
  return fmt::format(" · {} — {}{}{}", latest.path(), FirstNonEmpty({latest.agent(), "shell"}),
                     Mention(": ", latest.activity()), others > 0 ? fmt::format(" (+{} more)", others) : "");
}

}  // namespace

std::string ProgressText(const api::RunProgress& progress, std::optional<Time> now) {
  const api::Run& run = progress.run();
  std::string text =
      FirstNonEmpty({progress.automation_name(), run.automation_id()}) + ": " + RunStateName(run.state());
  if (run.state() == api::RUN_STATE_QUEUED) return text + Mention(" — ", run.waiting());
  text += activityText(run);
  if (now && run.started_at_ms() > 0) {
    text += ", " + FormatDuration(std::chrono::round<std::chrono::seconds>(*now - FromUnixMs(run.started_at_ms())));
  }
  return text;
}

void ProgressReporter::ReportRun(const api::RunProgress& progress) {
  // The key has no elapsed time; with it every call would look like news and the interval would
  // never hold lines back.
  report(ProgressText(progress, std::nullopt), ProgressText(progress, clock_.Now()));
}

void ProgressReporter::report(const std::string& key, const std::string& line) {
  if (!sink_ || (key == last_key_ && clock_.Monotonic() - last_sent_ < kProgressEvery)) return;
  sink_(line);
  last_key_ = key;
  last_sent_ = clock_.Monotonic();
}

}  // namespace orvane::tools
