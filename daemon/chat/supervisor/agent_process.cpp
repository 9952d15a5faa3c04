/*
 * Starts the agent, carries bytes over its pipes and sees its process group to the end. A watching
 * task waits for the process, ends what is left of the group, then gives up on the output pipes; a
 * second task copies standard error. Latches order the rest: exited_ calls off a pending SIGKILL,
 * group_ended_ and errors_read_ let Wait return, and pipes_abandoned_ ends reads on a pipe that
 * something left behind still holds.
 */
#include "chat/supervisor/agent_process.h"

#include "base/files.h"
#include "chat/transport.h"

namespace orvane::chat {
namespace {

constexpr Duration kGroupGrace = 2s, kGroupPollInterval = 50ms;
constexpr Duration kPipeGrace = 1s;  // for the pipes to close by themselves once the group is gone

// As a shell would: relative and empty entries of the PATH count too.
Path findProgram(const std::string& name, const Env& env) {
  if (Contains(name, "/")) return name;
  if (const auto search_path = LookupEnv(env, "PATH")) {
    for (const std::string_view folder : Split(*search_path, ":")) {
      const Path candidate = AbsolutePath(Path(folder) / name);
      if (Stat(candidate).value_or(FileInfo{}).is_executable()) return candidate;
    }
  }
  throw Error("{}: not found in PATH", name);
}

Process start(const AgentProcess::Launch& launch) {
  const Command command{.argv = launch.argv,
                        .dir = launch.cwd,
                        .env = launch.env,
                        .in = Stdio::Piped(),
                        .out = Stdio::Piped(),
                        .err = Stdio::Piped(),
                        .group = Command::Group::kOwnGroup,
                        .program = findProgram(launch.argv.at(0), launch.env)};
  return Wrapping("agent did not start", [&] { return Process::Start(command); });
}

}  // namespace

void AgentProcess::Input::Write(const Context& ctx, std::string_view bytes) {
  const Permit turn = turn_.Acquire(ctx);
  if (torn_.IsSet()) throw Error("write: the agent's input ends in the middle of a line");
  const size_t size = bytes.size();
  try {
    if (closing_.IsSet()) throw Error::System(EPIPE, "write");
    // Closing ends the wait for room in the pipe too, so a blocked writer gives up the permit that
    // Close needs.
    const CancelScope writing(ctx, closing_.context());
    while (!bytes.empty()) {
      const size_t count = pipe_.TryWrite(bytes);
      bytes.remove_prefix(count);
      if (count == 0 && !Poll(writing, pipe_.fd(), POLLOUT)) writing.context().Check();
    }
  } catch (const Error& error) {
    // Torn only when a part went out: of 10 bytes, 4 written leave 6, neither none nor all. A
    // write that failed before its first byte leaves the next one a clean line start.
    if (!bytes.empty() && bytes.size() < size && !closing_.IsSet()) torn_.Set();
    throw ctx.Done() ? error : error.WithSentinel(ErrAgentClosed);
  }
}

void AgentProcess::Input::Close() {
  // Set before the permit is asked for: a writer stuck on a full pipe holds it until this latch
  // wakes it.
  closing_.Set();
  const Permit turn = turn_.Acquire({});
  pipe_.Close();
}

size_t AgentProcess::Output::Read(const Context& ctx, std::span<char> buffer) {
  for (;;) {
    ctx.Check();
    // Tried before patience_ is looked at, so what the pipe already holds is still delivered after
    // it is abandoned.
    if (const auto count = pipe_.TryRead(buffer)) return *count;
    if (patience_.Done()) return 0;
    Poll(CancelScope(ctx, patience_), pipe_.fd(), POLLIN);
  }
}

AgentProcess::AgentProcess(const Context& ctx, const Launch& launch)
    : stop_grace_(launch.stop_grace), process_(start(launch)), terminate_(ctx, [this] { Signal(SIGTERM); }) {
  tasks_.Go("agent-watch", [this](const Context& watching) { watch(watching); });
  tasks_.Go("agent-stderr", [this, errors = launch.errors](const Context& copying) {
    const Cleanup done = [&] { errors_read_.Set(); };
    Copy(copying, errors_, *errors);
  });
}

void AgentProcess::Signal(int signal) {
  // The exchange lets one caller alone start the kill task, so later signals do not extend the
  // grace.
  const bool is_first = !signalled_.exchange(true);
  process_.SignalGroup(signal);
  if (signal == SIGTERM) input_.Close();
  if (!is_first) return;
  tasks_.Go("agent-kill", [this](const Context& ctx) {
    if (!exited_.Wait(ctx.WithTimeout(stop_grace_))) process_.SignalGroup(SIGKILL);
  });
}

void AgentProcess::Stop() {
  input_.Close();
  // With a grace of 5s, SIGTERM comes after 5s and SIGKILL after about 10s, as Signal starts a
  // grace of its own.
  if (!exited_.Wait(Timeout(stop_grace_))) Signal(SIGTERM);
}

int AgentProcess::Wait() {
  group_ended_.Wait({});
  errors_read_.Wait(Timeout(kPipeGrace));
  const ExitStatus status = process_.Wait();
  return status.signal ? kSignalExitBase + status.signal : status.code;
}

void AgentProcess::watch(const Context& ctx) {
  if (!process_.Wait(ctx)) return;
  // Set before the group is ended, so lifetime() does not wait out the group's grace.
  exited_.Set();
  endGroup();
  input_.Close();
  group_ended_.Set();
  ctx.Sleep(kPipeGrace);
  pipes_abandoned_.Set();
}

void AgentProcess::endGroup() {
  process_.SignalGroup(SIGTERM);
  // Signal 0 delivers nothing; on a negative pid it fails once the group has no member left.
  if (!PollUntil(Timeout(kGroupGrace), kGroupPollInterval, [&] { return ::kill(-pid(), 0) < 0; })) {
    process_.SignalGroup(SIGKILL);
  }
}

}  // namespace orvane::chat
