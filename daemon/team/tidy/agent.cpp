/*
 * Puts one question to a command-line agent and turns what happens into a TidyAnswer. AskTidyAgent
 * first turns away unknown agents and those close to a limit, then builds the command and hands it
 * to execute, which runs it in a scratch folder. There readAnswer sorts the finished run into a
 * reply or a failure. A skip means that no process was started; a failure can also come from the
 * run itself or from its output.
 */
#include "team/tidy/agent.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "team/office.h"
#include "team/tidy/proposal.h"

namespace orvane::team {
namespace {

constexpr double kMaxUsedPercent = 80;
constexpr size_t kMaxStdoutBytes = 4 * MiB, kMaxStderrBytes = 64 * KiB;

// "limit: session 85%", or empty.
std::string limitReason(const std::vector<api::AgentLimits>& all_limits, std::string_view agent, Time now) {
  // The first window at 80% or more decides: 79.9 lets the agent run, 80 does not. A window whose
  // reset time has passed is ignored, since its percentage belongs to a period that is over; a
  // reset time of 0 counts as unknown, so that window still applies.
  for (const api::AgentLimits& limits : all_limits) {
    if (limits.agent() != agent) continue;
    for (const api::LimitWindow& window : limits.windows()) {
      const bool session = window.kind() == api::LIMIT_KIND_SESSION;
      const bool stale = window.resets_at_ms() > 0 && window.resets_at_ms() <= UnixMs(now);
      if ((session || window.kind() == api::LIMIT_KIND_WEEKLY) && !stale && window.used_percent() >= kMaxUsedPercent) {
        return fmt::format("limit: {} {:.0f}%", session ? "session" : "weekly", window.used_percent());
      }
    }
  }
  return "";
}

TidyOutcome notOnHost(std::string_view agent, std::string_view what) {
  return TidyOutcome::Skipped("agent_not_on_host", fmt::format("Skipped: {} is not {} on this Mac", agent, what));
}

// Matches the wording in any letter case as well as the error code. A match makes the tidy-up
// skipped instead of failed.
bool isAgentNotOnHost(const Error& error) {
  return error.Is(ErrProgramNotFound) || Contains(ToLower(error.message()), "not found in path");
}

TidyAnswer readAnswer(const RunResult& run, const TidyQuestion& question, bool timed_out) {
  // Parsed before the run is judged, so that the usage reaches the caller even after a timeout or
  // a failed exit.
  TidyAnswer answer{.reply = agents::ExtractReplyOnlyResult(question.agent, run.out)};
  const std::string unreadable = answer.reply.error ? answer.reply.error->message() : "";
  if (timed_out) {
    answer.failure = TidyOutcome::Failed(
        "timeout", "Timed out after " + FormatDuration(std::chrono::round<std::chrono::seconds>(question.timeout)));
  } else if (!run.ok()) {
    // An unreadable reply explains the failure best, but with empty output that complaint would
    // only hide what stderr or the exit status says.
    answer.failure = TidyOutcome::Failed(
        "exec_failed", FirstNonEmpty({run.out.empty() ? "" : unreadable, Trim(FirstBytes(run.err, kMaxStderrBytes)),
                                      run.status.ToString()}));
  } else if (answer.reply.error) {
    answer.failure = TidyOutcome::Failed("invalid_output", unreadable);
  }
  return answer;
}

TidyAnswer execute(const Context& ctx, const session::HeadlessProc& process, const std::string& input,
                   const TidyQuestion& question) {
  const Path folder = Wrapping("create tidy tmpdir", [] { return MakeTempDir("orvane-tidy-"); });
  const Cleanup remove_folder = [&] { TryRemoveAll(folder); };
  const Context limited = ctx.WithTimeout(question.timeout);
  RunOptions options{.max_output_bytes = kMaxStdoutBytes};
  if (!input.empty()) options.input = input;
  try {
    const RunResult run = RunCommand(
        limited, {.argv = process.argv, .dir = folder, .env = process.env, .program = process.path}, options);
    // An interrupted run counts as timed out only while the caller's own context is still live;
    // otherwise a shutdown would be journaled as a timeout.
    return readAnswer(run, question, run.interrupted && !ctx.Done());
  } catch (const Error& error) {
    return {TidyOutcome::Failed("exec_failed", error.message())};
  }
}

}  // namespace

TidyAnswer AskTidyAgent(const Context& ctx, Host& host, const TidyQuestion& question, Time now) {
  const std::string& agent = question.agent;
  if (!Has(kTeamAgents, agent)) return {notOnHost(agent, "available")};
  if (const std::string limit = limitReason(host.AgentLimits(ctx), agent, now); !limit.empty()) {
    return {TidyOutcome::Skipped(limit, fmt::format("Skipped due to quota limit ({})", limit))};
  }

  agents::ReplyOnlyCommand command;
  session::HeadlessProc process;
  // Both building the arguments and finding the program may throw, and either error becomes an
  // outcome here instead of leaving the function.
  const auto error = Try([&] {
    command = agents::ReplyOnlyArgv(agent, question.prompt, kTidySchema, question.model);
    command.args.insert(command.args.begin(), agent);
    process = host.HeadlessProc("tidy-" + NewUuid(), command.args);
  });
  if (!error) return execute(ctx, process, command.input, question);
  return {isAgentNotOnHost(*error) ? notOnHost(agent, "installed")
                                   : TidyOutcome::Failed("exec_failed", error->message())};
}

}  // namespace orvane::team
