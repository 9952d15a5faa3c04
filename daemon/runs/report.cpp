/*
 * Works out the status of a run from its exit record and its output. ReadStatus first settles the
 * state, then reads the output, where an agent can still report an error that turns success into
 * failure. The blame on host sleep comes last, because it depends on the final state and the kind
 * of error. ApplyFinal lays the notes and error of a FinalInfo over a finished status.
 */
#include "runs/report.h"

#include "agents/headless.h"
#include "base/io.h"

namespace orvane::runs {
namespace {

constexpr size_t kResultCapBytes = 64 * KiB;
constexpr size_t kHeadReadBytes = 256 * KiB, kOutReadBytes = 32 * MiB, kClassifyBytes = 4 * KiB;
constexpr std::string_view kHostSleep = "interrupted by host sleep";

void readEnd(const RunDir& dir, const std::optional<ExitRecord>& recorded, api::RunStatus& status) {
  // Without a record the supervisor ended before it could write one; the last change in the folder
  // then stands for the time of the end.
  const ExitRecord exit =
      recorded ? *recorded : ExitRecord{.finished_at_ms = dir.LastModifiedMs(), .error = "runner died"};
  status.set_exit_code(exit.exit_code);
  status.set_finished_at_ms(exit.finished_at_ms);
  // Comes before the error is set, so a cancelled run shows none, whatever its exit code.
  if (dir.Cancelled()) return status.set_state(api::RUN_STATE_CANCELLED);
  status.set_error(exit.error.empty() && !exit.signal.empty() ? "agent killed by signal: " + exit.signal : exit.error);
  status.set_state(exit.exit_code == 0 && status.error().empty() ? api::RUN_STATE_SUCCEEDED : api::RUN_STATE_FAILED);
}

// While it runs only the start of its output is read, for the session and the model.
void readAgentOutput(const RunDir& dir, const RunMeta& meta, api::RunStatus& status) {
  const bool running = status.state() == api::RUN_STATE_RUNNING;
  agents::HeadlessResult parsed;
  if (const agents::HeadlessAgent* agent = agents::Headless(meta.agent)) {
    // A finished run is read from its end, so in an output over 32 MiB the start is what gets left
    // out.
    parsed = agent->ParseHeadless(running ? ReadHead(dir.out_log(), kHeadReadBytes)
                                          : ReadTail(dir.out_log(), kOutReadBytes));
    if (!running) agent->CountOwnUsage(parsed, meta.started_at_ms);
  }
  status.set_result_text(RepairUtf8(parsed.result));
  status.set_structured_output(RepairUtf8(parsed.structured));
  status.set_agent_session_id(RepairUtf8(parsed.session_id));
  status.set_model(RepairUtf8(FirstNonEmpty({parsed.model, meta.model})));
  status.set_cost_usd(parsed.cost_usd);
  status.set_input_tokens(parsed.input_tokens);
  status.set_output_tokens(parsed.output_tokens);
  if (running || status.state() == api::RUN_STATE_CANCELLED) return;

  // An error told by the agent fails the run even at exit code 0, but does not replace one already
  // recorded.
  if (!parsed.error.empty()) status.set_state(api::RUN_STATE_FAILED);
  if (status.error().empty()) status.set_error(RepairUtf8(parsed.error));
  if (status.state() == api::RUN_STATE_FAILED) {
    status.set_error_kind(agents::ClassifyError(status.error() + "\n" + dir.LogTail(kClassifyBytes)));
  }
}

void blameHostSleep(api::RunStatus& status) {
  // Sleep does not explain a failed login or a used-up quota, so those keep their kind.
  if (status.state() != api::RUN_STATE_FAILED || IsOneOf(status.error_kind(), {"auth", "quota"})) return;
  status.clear_error_kind();
  if (status.error().empty()) {
    status.set_error(fmt::format("{} (exit code {})", kHostSleep, status.exit_code()));
  } else if (!Contains(status.error(), kHostSleep)) {
    // "exit status 1" becomes "interrupted by host sleep: exit status 1"; text that already says
    // so is left alone.
    status.set_error(fmt::format("{}: {}", kHostSleep, status.error()));
  }
}

}  // namespace

api::RunStatus ReadStatus(const RunDir& dir, const RunMeta& meta, bool running, const std::optional<ExitRecord>& exit) {
  api::RunStatus status;
  status.set_cwd(meta.cwd);
  status.set_log_path(RepairUtf8(dir.out_log().native()));
  status.set_model(meta.model);
  // A stopped run has ended once its program has gone, seconds after the stop was asked for: until then it may still
  // write, and its folder is not yet to be removed.
  running && !exit ? status.set_state(api::RUN_STATE_RUNNING) : readEnd(dir, exit, status);
  if (meta.runs_agent()) {
    readAgentOutput(dir, meta, status);
  } else {
    status.set_result_text(std::string(TrimRight(ReadTail(dir.out_log(), kResultCapBytes), "\n")));
  }
  if (exit && exit->sleep_ms > 0) blameHostSleep(status);
  return status;
}

void ApplyFinal(const FinalInfo& info, api::RunStatus& status) {
  const std::string notes = Join(info.notes, "\n");
  // Notes "a" and "b" before a result "c" give "a\nb\n\nc"; when either side is empty there is no
  // gap.
  const std::string_view gap = notes.empty() || status.result_text().empty() ? "" : "\n\n";
  status.set_result_text(EllipsizeBytes(fmt::format("{}{}{}", notes, gap, status.result_text()), kResultCapBytes));
  if (!info.error.empty()) {
    // Overrides any earlier state, success and cancellation included.
    status.set_state(api::RUN_STATE_FAILED);
    status.set_error(RepairUtf8(info.error));
  }
}

}  // namespace orvane::runs
