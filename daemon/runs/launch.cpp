/*
 * Builds the command of a run and hands it to a detached supervisor. ProcessFor takes the agent's
 * command line or `sh -c`, checks it, lets options.headless_proc turn it into the process to
 * start, and adds the environment of the agent and, for a step, its variables. SpawnSupervisor
 * then starts the supervisor with run.log as its output. ProcessFor has to be done first, as it
 * may replace run.log, to which the supervisor appends.
 */
#include "runs/launch.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "flow/role.h"
#include "runs/step_variables.h"
#include "runs/supervisor.h"

namespace orvane::runs {
namespace {

constexpr size_t kMaxArgumentBytes = 128 * KiB;  // the kernel's limit, with the final NUL

constexpr std::string_view kCodeRules = R"(

---
Rules for this automated run:
- Work in the current directory: it is a dedicated git worktree on its own branch.
- Do not create git worktrees or switch branches; work and commit in the current directory.
- Commit your result with a clear, descriptive commit message.
- Do not push and do not open pull requests.
- When you are done, briefly summarize what you changed.)";

agents::HeadlessOpts optionsFor(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta) {
  agents::HeadlessOpts opts{
      .model = spec.model(), .effort = spec.effort(), .tools = flow::HeadlessToolsOf(spec.tools())};
  // Resuming a session and an output schema are for steps alone; other runs ignore those fields of
  // the spec.
  if (!meta.is_step()) return opts;
  opts.resume = spec.resume_session_id();
  opts.schema_json = spec.output_schema_json();
  if (!opts.schema_json.empty()) {
    opts.schema_file = dir.path() / "schema.json";
    // Written before the command line is built, so the file is there when the agent starts.
    Wrapping("schema", [&] { WriteFileAtomic(opts.schema_file, opts.schema_json); });
  }
  return opts;
}

// The command line, and only the environment that the agent itself needs.
session::HeadlessProc agentCommand(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta) {
  const agents::HeadlessAgent& agent = *agents::Headless(meta.agent);
  const agents::HeadlessOpts opts = optionsFor(spec, dir, meta);
  // The numbers of the two enums have to stay the same.
  const auto mode = static_cast<agents::HeadlessMode>(spec.mode());
  const std::string prompt = spec.prompt() + std::string(mode == agents::HeadlessChangesCode ? kCodeRules : "");
  return Wrapping(meta.agent, [&] {
    session::HeadlessProc command{.argv = {meta.agent}};
    Append(command.argv, agent.HeadlessArgv(prompt, mode, meta.full, opts));
    command.env = agent.HeadlessEnv(mode, meta.full, opts);
    return command;
  });
}

// What exec would refuse with no more than "invalid argument" or "argument list too long".
void checkArguments(const Strings& argv, std::string_view what) {
  for (const std::string& argument : argv) {
    if (argument.find('\0') != argument.npos) throw Error("the {} holds a NUL byte", what);
    // The size leaves out the final NUL, so 131071 bytes pass and 131072 do not.
    if (argument.size() >= kMaxArgumentBytes) {
      // Adding 1 keeps the number above the limit it is compared with: 131072 bytes are reported
      // as 129 KB over 128 KB.
      throw Error("the {} is {} KB, over the {} KB that a program can be given", what, argument.size() / KiB + 1,
                  kMaxArgumentBytes / KiB);
    }
  }
}

Env variablesEnv(const api::RunSpec& spec, const RunDir& dir) {
  const StepVariables variables = WriteStepVariables(dir, spec);
  if (!variables.notes.empty()) {
    log::Warn("runs: переменные шага только в файлах", "step", spec.run_id(), "notes", Join(variables.notes, "; "));
    // Replaces the whole file, with the prefix on each note: "a" and "b" become "orvane: a" and
    // "orvane: b" on lines of their own.
    WriteFileAtomic(dir.run_log(), "orvane: " + Join(variables.notes, "\norvane: ") + "\n");
  }
  return variables.env;
}

}  // namespace

session::HeadlessProc ProcessFor(const api::RunSpec& spec, const RunDir& dir, const RunMeta& meta,
                                 const RunnerOptions& options) {
  const session::HeadlessProc command =
      meta.runs_agent() ? agentCommand(spec, dir, meta) : session::HeadlessProc{.argv = {"sh", "-c", spec.command()}};
  // Checked before headless_proc adds to it, so that the message can blame the prompt or the
  // command.
  Wrapping("runner did not start", [&] { checkArguments(command.argv, meta.runs_agent() ? "prompt" : "command"); });
  session::HeadlessProc process = options.headless_proc(meta.run_id, command.argv);
  Append(process.env, command.env);
  if (meta.is_step()) Append(process.env, Wrapping("variables", [&] { return variablesEnv(spec, dir); }));
  return process;
}

void SpawnSupervisor(const Path& executable, const RunDir& dir, const Path& cwd, const session::HeadlessProc& process) {
  const File log = File::OpenForAppend(dir.run_log());
  Command command{.argv = {executable, kSuperviseCommand, "--dir", dir.path(), "--", process.path},
                  .dir = cwd,
                  .env = process.env,
                  .out = Stdio::To(log.fd()),
                  .merge_stderr = true,
                  .group = Command::Group::kOwnSession};
  // The program itself is already given as process.path after the "--", so argv[0] is left out.
  Append(command.argv, std::span(process.argv).subspan(1));
  // Changing the folder of a child does not change its PWD, which shells and other programs may
  // read.
  command.env->push_back("PWD=" + cwd.native());
  Process::Start(command).Detach();
}

}  // namespace orvane::runs
