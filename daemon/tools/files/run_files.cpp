/*
 * Describes the JSON fields of the run files and turns a run's outcome into a result file that
 * fits its size limit. The output and the steps are first cut to limits of their own; then the
 * encoded file is measured, and the output and, if need be, the reason are shortened.
 */
#include "tools/files/run_files.h"

#include "tools/files/request_folder.h"
#include "tools/files/words.h"

namespace orvane::tools {
namespace {

// An output of 64 KiB can take up to 384 KiB once escaped, more than the 256 KiB allowed for the
// whole file.
constexpr size_t kMaxOutputBytes = 64 * KiB, kMaxStepLines = 100;
constexpr size_t kLongestEscapeBytes = 6;

size_t excessBytes(const RunOutcomeFile& file) {
  const size_t size = json::Encode(file, json::kPlain).size();
  // Taking the smaller value keeps the unsigned subtraction from wrapping: a file under the limit
  // gives 0.
  return size - std::min(size, kResult.max_bytes);
}

// Escapes can make a text six times as long, so what was within its own limit may still burst the file's.
void shortenToFit(RunOutcomeFile& file, std::string& text) {
  // Encodes the file afresh each round and stops when it fits or the text is empty. An empty text
  // does not prove that the file fits.
  while (const size_t excess = text.empty() ? 0 : excessBytes(file)) {
    // A dropped byte frees at most 6 encoded ones, so dividing by 6 avoids cutting much too far,
    // and the 1 ensures progress on a small excess. With 600 bytes too many, 101 are dropped:
    // enough if all were six-byte escapes. If they were plain, 499 remain and the next round drops
    // 84.
    const size_t drop = std::min(text.size(), excess / kLongestEscapeBytes + 1);
    text.resize(FirstBytes(text, text.size() - drop).size());
  }
}

}  // namespace

void RunRequestFile::Fields(json::Fields& field) {
  field("id", id);
  field("automation_id", automation_id);
  field("created_at_ms", created_at_ms);
  field("inputs", inputs, json::kOmitEmpty);
}

void ResultRequestFile::Fields(json::Fields& field) {
  field("id", id);
  field("run_id", run_id);
  field("created_at_ms", created_at_ms);
}

void RequestStatus::Fields(json::Fields& field) {
  field("id", id);
  field("kind", kind, json::kOmitEmpty);
  field("state", state);
  field("automation_id", automation_id, json::kOmitEmpty);
  field("message", message, json::kOmitEmpty);
  field("run_id", run_id, json::kOmitEmpty);
  field("at_ms", at_ms);
}

void RunOutcomeFile::Fields(json::Fields& field) {
  field("run_id", run_id);
  field("state", state);
  field("output", output, json::kOmitEmpty);
  field("pr_url", pr_url, json::kOmitEmpty);
  field("reason", reason, json::kOmitEmpty);
  field("automation_id", automation_id, json::kOmitEmpty);
  field("automation_name", automation_name, json::kOmitEmpty);
  field("finished_at_ms", finished_at_ms, json::kOmitEmpty);
  field("error_kind", error_kind, json::kOmitEmpty);
  field("branch", branch, json::kOmitEmpty);
  field("trigger", trigger, json::kOmitEmpty);
  field("steps", steps, json::kOmitEmpty);
  field("at_ms", at_ms);
}

RunOutcomeFile OutcomeFileOf(const api::RunOutcome& outcome, int64_t now_ms) {
  RunOutcomeFile file{
      .run_id = outcome.run_id(),
      .state = outcome.state() ? RunStateName(outcome.state()) : "",
      .output = std::string(FirstBytes(outcome.output(), kMaxOutputBytes)),
      .pr_url = outcome.pr_url(),
      .reason = outcome.reason(),
      .automation_id = outcome.automation_id(),
      .automation_name = outcome.automation_name(),
      .finished_at_ms = outcome.finished_at_ms(),
      .error_kind = outcome.error_kind(),
      .branch = outcome.branch(),
      .trigger = outcome.trigger() ? TriggerName(outcome.trigger()) : "",
      .at_ms = now_ms,
  };
  for (const api::StepRun& step : outcome.steps()) {
    // Keeps the first 100 steps and drops the later ones.
    if (file.steps.size() < kMaxStepLines) file.steps.push_back(StepLine(step));
  }
  // Runs after the steps are added, so that they count towards the size. The output goes first:
  // the reason is cut only if the file is still too big with the output emptied.
  shortenToFit(file, file.output);
  shortenToFit(file, file.reason);
  return file;
}

}  // namespace orvane::tools
