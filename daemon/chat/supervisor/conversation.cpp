#include "chat/supervisor/conversation.h"

#include "base/log.h"
#include "chat/supervisor/stderr_file.h"

namespace orvane::chat {
namespace {

constexpr size_t kMaxSenders = 8;
constexpr Duration kConfigTimeout = 12s, kCancelTimeout = 10s;
constexpr Duration kWorkerWait = 2s;  // for the worker to log the end of the agent's last turn

std::string exitText(int code) { return fmt::format("agent exited with code {}", code); }

}  // namespace

std::shared_ptr<RunningAgent> Conversation::State::ReadyAgent() const {
  if (phase == Phase::kExited || agent_gone) throw Error("agent exited");
  if (phase != Phase::kRunning) throw Error("agent is starting");
  return agent;
}

Conversation::Sender& Conversation::State::SenderFor(const std::string& client_id) {
  Sender sender{client_id};
  if (const auto known = std::ranges::find(senders, client_id, &Sender::client_id); known != senders.end()) {
    sender = *known;
    senders.erase(known);
  }
  if (senders.size() == kMaxSenders) senders.pop_front();
  return senders.emplace_back(std::move(sender));
}

Status Conversation::GetStatus() const {
  const auto state = state_.Lock();
  const bool exited = state->phase == Phase::kExited;
  const bool is_busy = state->intake.in_turn() || !state->queue.empty() || state->phase == Phase::kRestarting;
  const Log* log = state->journal.log();
  return {.state = exited ? "exited" : "running",
          .exit_code = state->exit_code,
          .agent_session_id = state->journal.session_id(),
          .attention = state->intake.has_permissions() ? "waiting" : (is_busy ? "working" : "idle"),
          .log_path = state->journal.log_path(),
          .log_size = log ? static_cast<int64_t>(log->Size()) : 0,
          .pid = state->agent_pid,
          .config = state->settings.chosen()};
}

uint64_t Conversation::Send(const Request& request) {
  if (IsBlank(request.text) && request.attachments.empty()) throw Error(Code::kInvalidArgument, "empty message");
  if (const size_t bytes = request.MessageBytes(); bytes > kMaxMessageBytes) throw MessageTooLarge(bytes);
  const auto state = state_.Lock();
  if (state->over()) throw Error("agent exited");
  const bool is_numbered = !request.client_id.empty() && request.seq != 0;
  if (is_numbered) {
    Sender& sender = state->SenderFor(request.client_id);
    if (sender.applied_seq >= request.seq) return sender.applied_seq;
    sender.applied_seq = request.seq;
  }
  const std::string turn_id = NewTurnID();
  const bool must_wait = state->intake.in_turn() || !state->queue.empty();
  state->journal.Append(
      {UserMessage{request.text, request.attachments, request.client_id, request.seq, must_wait}, turn_id});
  state->queue.push_back({turn_id, {request.text, request.attachments}});
  changed_.NotifyAll();
  return is_numbered ? request.seq : 0;
}

// Answered at once: the turn ends as cancelled within the cancel's time whatever the agent does, so that no client
// waits on an agent that does not listen.
void Conversation::Cancel() {
  const auto state = state_.Lock();
  if (state->phase == Phase::kRestarting) return;
  const auto agent = state->ReadyAgent();
  if (!state->intake.in_turn() || state->cancelled) return;
  state->cancelled = true;
  cancels_.Go("chat-cancel", [this, agent, turn_number = state->turn_number](const Context& ctx) {
    seeCancelThrough(ctx, agent, turn_number);
  });
}

// Once the prompt is out the agent is asked to end the turn. An agent that has not ended it within the cancel's time,
// whether it did not take the prompt, did not take the cancel or did not answer it, is given up on: the turn ends as
// cancelled, and since what it was sent may end in the middle of a line, it is started again in its conversation.
void Conversation::seeCancelThrough(const Context& ctx, const std::shared_ptr<RunningAgent>& agent,
                                    uint64_t turn_number) {
  const Context limit = ctx.WithTimeout(kCancelTimeout);
  auto state = state_.Lock();
  const auto has_ended = [&] { return state->over() || state->turn_number != turn_number || !state->intake.in_turn(); };
  if (changed_.Wait(limit, state, [&] { return has_ended() || state->prompt_sent; }) && !has_ended()) {
    state.unlock();
    if (const auto error = Try([&] { agent->transport->Cancel(limit); })) {
      log::Warn("chat-supervise: cancel", "id", config_.id, "err", *error);
    }
    state.lock();
    if (changed_.Wait(limit, state, has_ended)) return;
  }
  if (has_ended() || ctx.Done()) return;
  log::Warn("chat-supervise: the agent did not end a cancelled turn; starting it again", "id", config_.id);
  state->is_deaf = true;
  state->given_up.Set();
}

void Conversation::Configure(const std::string& id, const std::string& value) {
  if (id.empty()) throw Error("config_id is required");
  std::shared_ptr<RunningAgent> agent;
  auto state = state_.Lock();
  if (state->phase == Phase::kRestarting) return state->settings.Defer(id, value);
  agent = state->ReadyAgent();
  state.unlock();
  const auto error = Try([&] { agent->transport->SetConfigOption(Timeout(kConfigTimeout), id, value); });
  state.lock();

  if (!error) return state->settings.Choose(id, value);
  if (error->Is(ErrConfigUnsupported)) throw Error(ErrConfigUnsupported);
  if (error->Is(ErrConfigInvalidValue)) throw error->Wrap("{}", ErrConfigInvalidValue.text);
  if (state->phase == Phase::kExited) throw Error("agent exited");
  // A value that cut the agent's input off in mid-line is not for the agent that takes its place either.
  const bool tore_input = agent->process.input_torn().Done();
  if (!error->Is(ErrConfigNeedsRestart) && (state->agent == agent || tore_input)) throw error->Wrap("config");
  state->settings.Defer(id, value);
  changed_.NotifyAll();
}

void Conversation::Respond(const Request& request) {
  const std::string& id = request.request_id;
  const auto agent = state_.Lock()->ReadyAgent();
  auto* answerer = dynamic_cast<QuestionAnswerer*>(agent->transport.get());
  const bool has_answers = !request.answers.empty();
  if (has_answers && !answerer) throw Error("this agent does not take answers");

  // Logged first, so that the answer stands before whatever the agent does with it; and checked before that, in the
  // same hold of the lock, so that an answer that no agent could take is neither logged nor racing a cancel.
  const auto asked = [&] {
    const auto state = state_.Lock();
    if (!has_answers) state->intake.CheckOffered(id, request.option_id);
    return state->intake.Resolve(id, has_answers ? "allow_once" : request.option_id);
  }();
  if (!asked) throw Error(Code::kNotFound, "unknown permission request {}", Quote(id));
  const auto error = Try([&] {
    has_answers ? answerer->AnswerQuestions(id, request.answers)
                : agent->transport->RespondPermission(id, request.option_id);
  });
  if (!error) return;
  if (error->Is(ErrUnknownPermission)) {
    throw Error(Code::kNotFound, "permission request {} is no longer pending", Quote(id));
  }
  if (const auto state = state_.Lock(); !state->over()) state->intake.Take(*asked);
  throw error->Wrap("permission");
}

void Conversation::Kill(int signal) {
  if (signal <= 0) signal = SIGTERM;
  if (signal >= NSIG) throw Error::System(EINVAL, "kill");
  auto state = state_.Lock();
  if (state->phase != Phase::kExited && state->kill_signal == 0) state->kill_signal = signal;
  if (state->over()) throw Error("agent is not running");
  const auto agent = state->agent;
  state.unlock();
  if (agent) agent->process.Signal(signal);
}

std::optional<Log::Follower> Conversation::Follow(uint64_t from) {
  const auto state = state_.Lock();
  Log* log = state->journal.log();
  return log ? std::optional(log->FollowSnapshot(from)) : std::nullopt;
}

void Conversation::Take(Event event) {
  if (const auto state = state_.Lock(); state->phase != Phase::kExited) state->intake.Take(std::move(event));
}

// A log that an import may yet set aside is followed only once the agent's history has decided it (Started): a client
// that followed it would see its stream end under it, and the rebuilt log never.
void Conversation::OpenLog(const std::string& session_id) {
  const auto state = state_.Lock();
  state->journal.Open(session_id);
  if (!state->journal.import_undecided()) ready_.Set();
}

void Conversation::Adopt(std::shared_ptr<RunningAgent> agent) {
  auto state = state_.Lock();
  state->agent = agent;
  state->agent_pid = agent->process.pid();
  state->agent_gone = false;
  const int signal = state->kill_signal;
  state.unlock();
  if (signal != 0) agent->process.Signal(signal);
}

void Conversation::NoteAgentExit() {
  state_.Lock()->agent_gone = true;
  changed_.NotifyAll();
}

void Conversation::NoteAgentDeaf() {
  if (const auto state = state_.Lock(); state->phase != Phase::kRestarting) state->is_deaf = true;
  changed_.NotifyAll();
}

void Conversation::Started(const Context& ctx, const SessionInfo& info) {
  const auto state = state_.Lock();
  state->intake.CompleteStart(info);
  state->phase = Phase::kRunning;
  const bool imported = info.replays_history && state->journal.began_empty();
  if (imported || !config_.importing() || state->journal.kept_over_import()) state->journal.MarkSynced();
  if (config_.importing()) state->journal.Sync();
  ready_.Set();
  tasks_.Go("chat-turns", [this, ctx](const Context& own) { work(CancelScope(ctx, own)); });
}

void Conversation::work(const Context& ctx) {
  auto state = state_.Lock();
  const auto can_begin = [&] {
    return state->phase == Phase::kRunning && !state->queue.empty() && !state->settings.wants_restart() &&
           !state->is_deaf;
  };
  while (changed_.Wait(ctx, state, [&] { return state->over() || can_begin(); }) && !state->over() && !ctx.Done()) {
    runTurn(ctx, state);
  }
}

void Conversation::runTurn(const Context& ctx, Locked<State>& state) {
  const auto agent = state->agent;
  Queued message = std::move(state->queue.front());
  state->queue.pop_front();
  ++state->turn_number;
  state->prompt_sent = state->cancelled = false;
  state->given_up = {};
  const CancelScope prompting(ctx, state->given_up.context());
  state->intake.BeginTurn(message.turn_id);
  message.input.sent = [&] { notePromptSent(); };

  state.unlock();
  const auto error = Try([&] { agent->transport->Prompt(prompting, message.input); });
  state.lock();

  // When the agent is on its way out, Finish ends the turn with the exit code and accounts for the queue.
  const bool has_exited = error && error->Is(ErrAgentClosed) &&
                          changed_.Wait(ctx.WithTimeout(kExitWait), state, [&] { return state->over(); });
  if (has_exited || (error && ctx.Done()) || state->phase == Phase::kExited) return;

  Turn end = state->intake.ReportedEnd();
  if (error) {
    end.stop_reason = state->cancelled ? "cancelled" : "error";
    end.error = state->cancelled ? "" : error->message();
  }
  state->intake.EndTurn(std::move(end));
  state->journal.Sync();
  changed_.NotifyAll();
}

// A prompt that was given up on before it was written whole is in no conversation of the agent's.
void Conversation::notePromptSent() {
  const auto state = state_.Lock();
  state->prompt_sent = state->has_prompted = true;
  changed_.NotifyAll();
}

std::optional<Conversation::Restart> Conversation::AwaitRestart() {
  auto state = state_.Lock();
  changed_.Wait({}, state, [&] {
    return state->agent_gone ||
           ((state->settings.wants_restart() || state->is_deaf) && !state->intake.in_turn() && !state->kill_signal);
  });
  if (state->agent_gone) return std::nullopt;
  state->phase = Phase::kRestarting;
  state->agent.reset();
  state->intake.Hold();
  return Restart{state->journal.session_id(), state->has_prompted || !config_.resume_id.empty(),
                 state->settings.ForLaunch(), state->settings.TakeDeferred(), std::exchange(state->is_deaf, false)};
}

void Conversation::Restarted(const Restart& restart, const SessionInfo& info) {
  Strings applied;
  for (const auto& [id, value] : restart.applied) applied.push_back(id + '=' + value);
  std::ranges::sort(applied);

  const auto state = state_.Lock();
  state->phase = Phase::kRunning;
  state->intake.CompleteRestart(info);
  const std::string bin = BaseName(config_.bin);
  state->journal.Append(
      {Notice{"info", applied.empty() ? fmt::format("Restarted {}, which had stopped responding", bin)
                                      : fmt::format("Restarted {} to apply {}", bin, Join(applied, ", "))}});
  changed_.NotifyAll();
}

void Conversation::Finish(int exit_code, const std::optional<Error>& cause) {
  if (state_.Lock()->phase == Phase::kRunning) tasks_.Wait(Timeout(kWorkerWait));
  const auto state = state_.Lock();
  if (state->phase == Phase::kStarting) state->intake.CompleteStart({});
  if (state->phase == Phase::kRestarting) state->intake.CompleteRestart({.replays_history = true});
  state->phase = Phase::kExited;
  state->exit_code = exit_code;

  state->intake.WithdrawPermissions();
  if (state->intake.in_turn()) state->intake.EndTurn(Turn::Failed(exitText(exit_code)));
  if (!state->queue.empty()) state->journal.Append({UnsentMessagesNotice(std::exchange(state->queue, {}).size())});
  if (cause || (exit_code != 0 && state->kill_signal == 0)) announceExit(*state, cause);
  state->journal.Sync();
  state->journal.Close();
  changed_.NotifyAll();
  ready_.Set();
}

void Conversation::announceExit(State& state, const std::optional<Error>& cause) {
  std::string text = cause ? fmt::format("{} (exit code {})", *cause, state.exit_code) : exitText(state.exit_code);
  if (const std::string tail = StderrTail(StderrPath(config_.window_dir())); !tail.empty()) text += '\n' + tail;
  state.journal.Append({Notice{"error", text}});
}

}  // namespace orvane::chat
