/*
 * Runs agent installers as child processes and keeps a record of each for callers to poll. Start
 * launches the process and hands it to a background task, which gathers its output, enforces the
 * time limit and records the outcome. Callers and tasks share the records in jobs_ and touch them
 * only under its lock.
 */
#include "node/agent_installs.h"

#include "agents/agent.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/log.h"
#include "host/login_path.h"

namespace orvane::node {
namespace {

constexpr size_t kLogMaxBytes = 64 * KiB;
constexpr Duration kInstallTimeout = 10min, kInstallKeep = 10min;
constexpr Duration kOutputWait = 2s;

// In "curl ... | bash" a failed download must fail the job, and the user's own shell may know no pipefail.
Command installerCommand(const std::string& script) {
  // Two shells in turn: the user's login shell sets up the environment, then exec replaces it with
  // the strict one. Quoting carries the script through the first shell as a single word.
  const std::string strict =
      fmt::format("exec {} -o pipefail -c {}", ShellQuote(host::LookPathLogin("bash").value_or("/bin/sh").native()),
                  ShellQuote(script));
  return {.argv = {FirstNonEmpty({GetEnv("SHELL"), "/bin/sh"}), "-lc", strict},
          .dir = GetEnv("HOME"),
          .env = host::InstallEnv(),
          .out = Stdio::Piped(),
          .merge_stderr = true,
          .group = Command::Group::kOwnGroup};
}

}  // namespace

api::AgentInstall AgentInstalls::Start(const std::string& bin) {
  const agents::Agent* agent = agents::ByBin(bin);
  if (!agent) throw Error(Code::kInvalidArgument, "unknown agent {}", Quote(bin));
  const Command command = installerCommand(agent->InstallCommand());

  // Held until Start returns, so two calls at once cannot both launch an installer for the same
  // agent: the second gets the running job.
  const auto jobs = prunedJobs();
  for (const auto& [id, job] : *jobs) {
    if (job.status.bin() == bin && job.status.state() == api::AGENT_INSTALL_STATE_RUNNING) return job.status;
  }
  Process installer = FailingAs(Code::kInternal, [&] {
    return Wrapping(fmt::format("start {} installer", bin), [&] { return Process::Start(command); });
  });
  const std::string id = Hex(RandomBytes(8));
  // The task may run at once, but it needs the lock held here to reach its record, and by then the
  // entry exists.
  tasks_.Go("install", [this, id, bin, installer = std::move(installer)](const Context& ctx) mutable {
    watch(ctx, id, bin, installer);
  });
  api::AgentInstall& status = (*jobs)[id].status;
  status.set_id(id);
  status.set_bin(bin);
  status.set_state(api::AGENT_INSTALL_STATE_RUNNING);
  status.set_started_at_ms(clock_.NowMs());
  log::Info("agent install: started", "bin", bin, "id", id);
  return status;
}

api::AgentInstall AgentInstalls::Get(const std::string& id, size_t log_tail_bytes) {
  const auto jobs = prunedJobs();
  const Job* job = Find(*jobs, id);
  if (!job) throw Error(Code::kNotFound, "install {} not found", Quote(id));
  api::AgentInstall status = job->status;
  // The repair covers the whole log, as reads and trimming can split a character, and comes before
  // the cut because it can change the length.
  status.set_log_tail(std::string(LastBytes(RepairUtf8(job->log), std::min(log_tail_bytes, kLogMaxBytes))));
  return status;
}

// The result carries the lock, so a caller must not lock jobs_ again while holding it. A running
// job has no end time and is never dropped; a finished one goes at the first call more than 10
// minutes after its end.
Locked<AgentInstalls::Jobs> AgentInstalls::prunedJobs() {
  auto jobs = jobs_.Lock();
  std::erase_if(*jobs, [&](const auto& entry) {
    const int64_t ended_at_ms = entry.second.status.ended_at_ms();
    return ended_at_ms != 0 && clock_.NowMs() - ended_at_ms > Milliseconds(kInstallKeep);
  });
  return jobs;
}

void AgentInstalls::watch(const Context& ctx, const std::string& id, const std::string& bin, Process& installer) {
  // Ends the wait on the time limit as well as through ctx; the check of ctx.Done() below tells
  // the two apart.
  CancelScope in_time(ctx);
  TaskGroup output, timer;
  output.Go("install log", [&](const Context& reading) { collectOutput(reading, id, installer.out); });
  timer.Go("install limit", [&](const Context& waiting) {
    if (clock_.Sleep(waiting, kInstallTimeout)) in_time.Cancel();
  });
  const auto exit = installer.Wait(in_time);
  if (ctx.Done()) return installer.Detach();  // half an installation is worse than one that nobody watches
  if (!exit) installer.Terminate(0s);
  // A process left behind by the installer can keep the pipe open, so the wait for the end of
  // output is bounded. The reader stops before finish, so the log no longer changes once an end
  // state shows.
  output.Wait(ctx.WithTimeout(kOutputWait));
  output.Stop();
  finish(id, bin, exit);
}

void AgentInstalls::collectOutput(const Context& ctx, const std::string& id, Reader& output) {
  char buffer[16 * KiB];
  while (const size_t count = output.Read(ctx, buffer)) {
    const auto jobs = jobs_.Lock();
    std::string& log = jobs->at(id).log.append(buffer, count);
    // A log of 60 KiB plus a piece of 16 KiB makes 76, so at least 12 KiB go from the front.
    log.erase(0, log.size() - LastBytes(log, kLogMaxBytes).size());
  }
}

// Without an exit, the time ran out.
void AgentInstalls::finish(const std::string& id, const std::string& bin, const std::optional<ExitStatus>& exit) {
  const bool succeeded = exit && exit->ok();
  // Has to come before the lookup, which must not answer from what was known before the
  // installation.
  if (succeeded) host::ForgetAgentBins();
  const bool installed = succeeded && host::ResolveAgentBins({bin}).at(bin);

  const auto jobs = jobs_.Lock();
  api::AgentInstall& status = jobs->at(id).status;
  status.set_state(succeeded ? api::AGENT_INSTALL_STATE_SUCCEEDED : api::AGENT_INSTALL_STATE_FAILED);
  status.set_exit_code(exit ? exit->code : -1);
  status.set_ended_at_ms(clock_.NowMs());
  if (succeeded) status.set_installed(installed);
  if (!exit) {
    status.set_error("timed out after " + FormatDuration(kInstallTimeout));
  } else if (!succeeded) {
    status.set_error(fmt::format("installer exited with code {}", exit->code));
  } else if (!installed) {
    // The state is still succeeded here, so an error text alone does not mean a failed install.
    status.set_error(fmt::format("installed, but {} is not in PATH yet", bin));
  }
  log::Info("agent install: finished", "bin", bin, "id", id, "state", api::AgentInstallState_Name(status.state()),
            "exit", status.exit_code());
}

}  // namespace orvane::node
