/*
 * Runs one chat from its socket to its exit code. `Supervise` listens on the window's socket,
 * hands the conversation to a control server and runs the agent loop, which starts an agent, opens
 * its session and repeats this for each restart that the conversation asks for. Failures to start
 * or restart travel as a thrown `Ending`, which `Run` turns into its result; the conversation is
 * finished with it, and the socket lingers for the grace. `SuperviseMain` adds the command line
 * and the signals.
 */
#include "chat/supervise.h"

#include "base/log.h"
#include "chat/supervisor/control_server.h"
#include "chat/supervisor/stderr_file.h"

namespace orvane::chat {
namespace {

constexpr int kExitFailure = 1, kExitUsage = 2, kExitCannotRun = 127, kExitMax = 255;
constexpr Duration kCloseTimeout = 2s;

// Thrown to end the chat.
struct Ending {
  int code;
  std::optional<Error> cause;
};

// Read at each start, so that a restart picks up the present text.
std::string readPromptFile(std::string_view kind, const Path& path) {
  std::string text;
  if (path.empty()) return text;
  if (const auto error = Try([&] { text = Trim(ReadFile(path)); })) {
    log::Warn(fmt::format("chat-supervise: {} file not read", kind), "path", path, "err", *error);
  }
  return text;
}

// Starts the chat's agents, one after another, until one exits.
class AgentLoop {
 public:
  AgentLoop(const Context& ctx, const SuperviseConfig& config, const std::optional<Spec>& spec,
            const SuperviseTiming& timing, Conversation& conversation)
      : ctx_(ctx), config_(config), spec_(spec), timing_(timing), conversation_(conversation) {}

  Ending Run() try {
    prepare();
    spawn({config_.cwd, config_.resume_id, config_.new_session_id, config_.mcp, config_.config, config_.importing()});
    conversation_.Started(ctx_, openSession("agent session did not start"));
    while (const auto wanted = conversation_.AwaitRestart()) restart(*wanted);
    return {awaitExit()};
  } catch (const Ending& ending) {
    return ending;
  }

 private:
  // The order matters: `spawn` needs the file for the agent's errors, and the ids are checked
  // before one of them names the log.
  void prepare() {
    const Path errors_path = StderrPath(config_.window_dir());
    if (const auto error = Try([&] { errors_ = std::make_shared<StderrFile>(errors_path); })) {
      throw Ending{kExitFailure, error->Wrap("open {}", BaseName(errors_path))};
    }
    for (const std::string& id : {config_.resume_id, config_.new_session_id}) {
      if (!id.empty() && !ValidSessionID(id)) throw Ending{kExitUsage, Error(ErrInvalidSessionID)};
    }
    const std::string session_id = FirstNonEmpty({config_.resume_id, config_.new_session_id});
    if (!session_id.empty()) conversation_.OpenLog(session_id);
    // Refused last, when a chat with a session id has its log open to take the reason.
    if (!spec_) throw Ending{kExitCannotRun, Error("agent {} has no chat transport", Quote(BaseName(config_.bin)))};
  }

  void spawn(StartSpec start) try {
    start_ = std::move(start);
    const AgentProcess::Launch launch{spec_->argv({start_.resume_id, start_.new_session_id, config_.mcp, start_.config,
                                                   config_.system_prompt_file, config_.allow_tools}),
                                      config_.env.empty() ? CurrentEnv() : config_.env, config_.cwd, errors_,
                                      timing_.stop_grace};
    // The callbacks do not tell whose exit they note, so those of the old agent go before a new
    // one takes its place.
    on_exit_.reset();
    on_torn_.reset();
    agent_.reset(new RunningAgent{{ctx_, launch}});
    agent_->transport = spec_->make(
        {agent_->process.input(), agent_->process.output(), std::bind_front(&Conversation::Take, &conversation_)});
    conversation_.Adopt(agent_);
    on_exit_.emplace(agent_->process.lifetime(), [this] { conversation_.NoteAgentExit(); });
    on_torn_.emplace(agent_->process.input_torn(), [this] { conversation_.NoteAgentDeaf(); });
  } catch (const Error& error) {
    throw Ending{error.Is(ErrInvalidSessionID) ? kExitUsage : kExitCannotRun, error};
  }

  // An agent that does not open its session within the limit is given up on, as one that fails to.
  SessionInfo openSession(std::string_view failure) {
    const Context limit = ctx_.WithTimeout(timing_.start_limit);
    try {
      start_.system_prompt = readPromptFile("system prompt", config_.system_prompt_file);
      start_.preamble = readPromptFile("preamble", config_.preamble_file);
      return agent_->transport->Start(limit, start_);
    } catch (const Error& error) {
      // An agent that has closed its output is about to exit with a code of its own, which says more than ours.
      const Context lifetime = agent_->process.lifetime();
      if (error.Is(ErrAgentClosed)) lifetime.Sleep(kExitWait);
      if (!lifetime.Done()) agent_->process.Signal(SIGTERM);
      const int code = awaitExit();
      // The end of `ctx_` ends `limit` too, and that is no timeout.
      const bool timed_out = limit.Done() && !ctx_.Done();
      const Error cause = timed_out ? error.Wrap("{} within {}", failure, FormatDuration(timing_.start_limit))
                                    : error.Wrap("{}", failure);
      // An exit code of 0, or one that a signal from here brought about, would hide the failure,
      // so 1 is returned; an agent that exits with 4 by itself keeps the 4.
      throw Ending{code == 0 || agent_->process.was_signalled() ? kExitFailure : code, cause};
    }
  }

  void restart(const Conversation::Restart& wanted) {
    // Read before `Stop`, after which the agent has exited in any case.
    const bool had_exited = agent_->process.lifetime().Done();
    // One that reads on may find its input cut off in mid-line, and fail on it.
    if (wanted.is_deaf && !had_exited) agent_->process.Signal(SIGTERM);
    agent_->process.Stop();
    const int code = awaitExit();
    if (const int signal = conversation_.kill_signal()) throw Ending{kSignalExitBase + signal};
    // The restart goes on only while `ctx_` lasts, and from an agent that was still running and
    // then ended with 0 or by our signal. Any other end is the chat's end.
    if (ctx_.Done() || had_exited || (code != 0 && !agent_->process.was_signalled())) throw Ending{code};

    constexpr std::string_view kFailure = "agent did not restart";
    StartSpec start{.cwd = config_.cwd, .mcp = config_.mcp, .config = wanted.config};
    (wanted.resumes ? start.resume_id : start.new_session_id) = wanted.session_id;
    try {
      spawn(std::move(start));
    } catch (const Ending& ending) {
      // `spawn` sets a cause in each `Ending` it throws, so there is one to wrap.
      throw Ending{ending.code, ending.cause->Wrap("{}", kFailure)};
    }
    conversation_.Restarted(wanted, openSession(kFailure));
  }

  // Returns the agent's exit code, once all that it said has been taken in.
  int awaitExit() {
    const int code = agent_->process.Wait();
    // A transport that does not close in time is only logged, so it cannot keep the chat from
    // ending.
    if (!agent_->transport->Close(Timeout(kCloseTimeout))) {
      log::Warn("chat-supervise: transport Close hangs", "id", config_.id);
    }
    return code;
  }

  const Context ctx_;
  const SuperviseConfig& config_;
  const std::optional<Spec>& spec_;
  const SuperviseTiming timing_;
  Conversation& conversation_;
  std::shared_ptr<StderrFile> errors_;
  StartSpec start_;
  std::shared_ptr<RunningAgent> agent_;
  // Declared last and so destroyed first: the callbacks use `this`, which must still be whole.
  std::optional<OnCancel> on_exit_, on_torn_;
};

}  // namespace

int Supervise(const Context& ctx, const SuperviseConfig& config, const std::optional<Spec>& spec,
              const SuperviseTiming& timing, const Context& linger) {
  const Path socket = SocketPath(config.window_dir());
  MakeDirs(config.window_dir());
  // A socket file left from an earlier run would make the bind fail.
  Remove(socket);
  Listener listener = Listener::Unix(socket);
  const Cleanup remove_socket = [&] { TryRemoveAll(socket); };

  Conversation conversation(config);
  // Declared after the conversation, so that it is destroyed before what it serves.
  const ControlServer server(std::move(listener), conversation);
  const Ending ending = AgentLoop(ctx, config, spec, timing, conversation).Run();
  conversation.Finish(ending.code, ending.cause);
  // A `ctx` that is already done would end the sleep at once, so a fresh one takes its place and
  // only `linger` can cut the grace short.
  CancelScope(ctx.Done() ? Context() : ctx, linger).context().Sleep(timing.exit_grace);
  return ending.code;
}

int SuperviseMain(std::span<const std::string> args) {
  SuperviseConfig config;
  if (const auto error = Try([&] { config = ParseSuperviseArgs(args); })) {
    fmt::print(stderr, "{}\n", *error);
    return kExitUsage;
  }

  // The first signal ends the chat, a later one its grace.
  SignalWatcher signals({SIGTERM, SIGINT, SIGHUP});
  // These outlive the task that cancels them, as they are declared before it.
  CancelScope until_signal, until_second_signal;
  TaskGroup watcher;
  watcher.Go("signals", [&](const Context& ctx) {
    if (signals.Wait(ctx)) until_signal.Cancel();
    if (signals.Wait(ctx)) until_second_signal.Cancel();
  });
  int code = kExitFailure;
  if (const auto error =
          Try([&] { code = Supervise(until_signal, config, SpecFor(config.bin), {}, until_second_signal); })) {
    log::Error("chat-supervise", "id", config.id, "err", *error);
  }
  // A process passes on only the low eight bits of its code: 256 would look like success.
  return code < 0 || code > kExitMax ? kExitFailure : code;
}

}  // namespace orvane::chat
