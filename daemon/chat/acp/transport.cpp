/*
 * Opens or resumes a session over one connection, runs prompts on it and passes to the sink what
 * the agent sends meanwhile. Start comes first, as it begins to serve the connection. Incoming
 * messages enter at onMessage, become events under the state lock and are emitted after its
 * release; answers that change the session are taken in a reply callback in the same way. Prompt,
 * Cancel and RespondPermission share the turn's flags and the table of open permissions, so each
 * copies what it needs and unlocks before it calls out.
 */
#include "chat/acp/transport.h"

#include "agents/opencode/opencode.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/log.h"
#include "chat/redact.h"

namespace orvane::chat::acp {
namespace {

using json::Object;

// Eight digits once written as hex.
constexpr size_t kIDPrefixBytes = 4;

// Whether there is no point in asking the agent anything else.
bool isFatal(const Context& ctx, const Error& error) { return ctx.Done() || error.Is(ErrAgentClosed); }

}  // namespace

// Members are built in the order of their declaration, so id_prefix_ must stay declared before
// state_, whose translator takes it.
Transport::Transport(std::string bin, Wiring wiring)
    : bin_(std::move(bin)),
      id_prefix_(Hex(RandomBytes(kIDPrefixBytes))),
      sink_(std::move(wiring.sink)),
      state_(State{Translator(id_prefix_)}),
      connection_(wiring.input, wiring.output) {}

SessionInfo Transport::Start(const Context& ctx, const StartSpec& spec) {
  // The callback holds a bare pointer to this object, which must therefore outlive the serving.
  connection_.Serve(std::bind_front(&Transport::onMessage, this));
  const Capabilities can = Wrapping("acp: initialize", [&] {
    const Reply reply = connection_.Call(ctx, "initialize", InitializeParams());
    reply.ThrowIfFailed();
    return Capabilities(reply.result);
  });
  json::Value params = SessionParams(spec);
  if (json::Value meta = instructionMeta(spec, can); !meta.is_null()) params.Set("_meta", std::move(meta));

  if (!spec.resume_id.empty()) {
    const auto resumed = Wrapping("acp: resume " + spec.resume_id, [&] { return resume(ctx, spec, can, params); });
    // Without a result the old session could not be had, and a new one is opened below. A fatal
    // error does not come here but leaves Start as an exception.
    if (resumed) return *resumed;
  }
  Wrapping("acp: session/new", [&] { open(ctx, "session/new", params).ThrowIfFailed(); });
  const std::string session_id = state_.Lock()->session.id();
  if (session_id.empty()) throw Error("acp: session/new returned no sessionId");
  Wrapping("acp: session/new", [&] { applyStartConfig(ctx, spec.config); });
  // Reached for a new session alone; a resumed one has returned above and gets no preamble.
  state_.Lock()->preamble = spec.preamble;
  return {session_id};
}

// Each agent takes standing instructions in its own form, and a null result means that no _meta is
// sent. An agent that cannot take them still starts, without them.
json::Value Transport::instructionMeta(const StartSpec& spec, const Capabilities& can) {
  const std::string_view text = Trim(spec.system_prompt);
  if (text.empty()) return {};
  if (bin_ == "grok") return Object{{"rules", text}};
  if (bin_ != "agy") {
    log::Warn("acp: agent does not support standing system instructions; omitting", "bin", bin_);
    return {};
  }
  if (can.append_system_prompt) return Object{{"antigravity", Object{{"systemPrompt", Object{{"append", text}}}}}};
  log::Warn("acp: agy does not advertise systemPrompt.append capability; omitting standing instructions");
  warn("This version of agy does not support standing system instructions; continuing without them.");
  return {};
}

std::optional<SessionInfo> Transport::resume(const Context& ctx, const StartSpec& spec, const Capabilities& can,
                                             const json::Value& new_session_params) {
  // A copy, because the caller needs the parameters without a session id if it has to open a new
  // session.
  json::Value params = new_session_params;
  params.Set("sessionId", spec.resume_id);
  if (bin_ == "grok") params.Erase("_meta");  // its session keeps the rules that it began with

  // Holds the reason until an attempt clears it. This text remains when neither branch below makes
  // one.
  std::optional<std::string> failure = "agent supports neither session/resume nor session/load";
  bool replayed = false;
  if (spec.import_history && can.load) {
    {
      // In place before the request leaves, as the history arrives ahead of its answer. The lock
      // is given up at the end of this block, since open takes it again.
      const auto state = state_.Lock();
      state->replay.emplace(state->translator, bin_ == "opencode");
    }
    failure = tryOpen(ctx, "session/load", params);
    replayed = !failure;
    // The failed load has already dropped the replay, so nothing is gathered for it during this
    // second attempt.
    if (failure && can.resume) {
      warn(fmt::format("Could not load the conversation history ({}); continuing without it.", *failure));
      failure = tryOpen(ctx, "session/resume", params);
    }
  } else if (can.resume || can.load) {
    // Resuming is preferred because a load makes the agent repeat the history. If it must be a
    // load, no replay is set and onUpdate drops what is repeated.
    failure = tryOpen(ctx, can.resume ? "session/resume" : "session/load", params);
  }
  if (failure) {
    warn(fmt::format("Could not resume the previous session ({}); started a new one.", *failure));
    return std::nullopt;
  }
  applyStartConfig(ctx, spec.config);
  return SessionInfo{state_.Lock()->session.id(), true, replayed};
}

// Returns why it failed, when something else is still worth trying.
std::optional<std::string> Transport::tryOpen(const Context& ctx, const std::string& method,
                                              const json::Value& params) {
  // An error reply and a recoverable exception both become the reason. A fatal error goes on to
  // the caller, for whom no other method would work either.
  try {
    const Reply reply = open(ctx, method, params);
    return reply.failed() ? std::optional(reply.Description()) : std::nullopt;
  } catch (const Error& error) {
    if (isFatal(ctx, error)) throw;
    return error.message();
  }
}

Reply Transport::open(const Context& ctx, const std::string& method, const json::Value& params) {
  const auto stopLoading = [](State& state) {
    state.loading = false;
    state.replay.reset();
  };
  // The id is captured by value and is empty for session/new, whose parameters have none.
  const auto on_reply = [this, stopLoading, resumed_id = params["sessionId"].AsString()](const Reply& reply) {
    if (reply.failed()) return;
    auto state = state_.Lock();
    // Finish must come before stopLoading, which destroys the replay. The history's events thus
    // precede the session's first announcement, and that needs the id which Open sets.
    Events events = state->replay ? state->replay->Finish() : Events();
    stopLoading(*state);
    state->session.Open(reply.result, resumed_id);
    Append(events, state->Announce(state->session.info()));
    state.unlock();
    emit(std::move(events));
  };
  state_.Lock()->loading = method == "session/load";
  // Also covers an error reply and an exception, so that later updates are not taken for history.
  const Cleanup cleanup = [&] { stopLoading(*state_.Lock()); };
  return connection_.Call(ctx, method, params, {on_reply});
}

void Transport::applyStartConfig(const Context& ctx, Config wanted) {
  // An empty name or value asks for nothing.
  std::erase_if(wanted, [](const auto& setting) { return setting.first.empty() || setting.second.empty(); });
  while (!wanted.empty()) {
    // `option` points into this copy, which stays valid while SetConfigOption locks and changes
    // the real session.
    const Session session = state_.Lock()->session;  // each change may alter the options
    // Each round takes one setting out, whether or not it can be applied, so the loop ends.
    const auto setting = wanted.extract(session.NextToApply(wanted));
    const ConfigOption* option = session.FindOption(setting.key());
    if (option && option->current_value == setting.mapped()) continue;

    const auto error = Try([&] { SetConfigOption(ctx, setting.key(), setting.mapped()); });
    if (!error) continue;
    // Any lesser failure costs just this setting, with a warning, and the others are still tried.
    if (isFatal(ctx, *error)) throw *error;
    const std::string name = FirstNonEmpty({option ? option->name : "", setting.key()});
    warn(fmt::format("Could not restore {} = {}: {}", name, setting.mapped(), Redact(error->message())));
  }
}

void Transport::Prompt(const Context& ctx, const PromptInput& input) {
  auto state = state_.Lock();
  // Clears the cost, the cancel mark and the output mark of the turn before.
  state->turn = {};
  state->translator.EndMessage();
  const std::string unknown_command = unknownCommand(state->session, input.text);
  // The blank line is added just when there is something on both sides of it.
  const std::string text = state->preamble + (state->preamble.empty() || input.text.empty() ? "" : "\n\n") + input.text;
  const Object params = {{"sessionId", state->session.id()}, {"prompt", PromptBlocks(text, input.attachments)}};
  state.unlock();

  // Taken before the call, so that the answers counted since then include the turn's first.
  const int64_t sent_at_ms = NowMs();
  const auto on_sent = [&] {
    // Cleared on sending and not earlier: if the prompt never leaves, the next one carries the
    // preamble.
    state_.Lock()->preamble.clear();
    input.sent();
  };
  const Reply reply = Wrapping("acp: session/prompt",
                               [&] { return connection_.Call(ctx, "session/prompt", params, {.on_sent = on_sent}); });
  state.lock();
  state->translator.EndMessage();
  // A copy, since the sink is called below and the lock must be free by then.
  const TurnState turn = state->turn;
  state.unlock();

  // An error that follows a cancel is taken as the turn's end, not as a failure, so the line that
  // builds `end` sees a failed reply for cancelled turns alone.
  if (reply.failed() && !turn.cancelled) {
    // The turn may have shown nothing at all: opencode tries a model that fails again for a minute, then answers so.
    sink_({Notice{"error", fmt::format("{}: {}", bin_, reply.Description())}});
    throw Error("acp: session/prompt: {}", reply.Description());
  }
  Turn end = reply.failed() ? Turn::Ended("cancelled") : TurnEnd(reply.result, turn.cost_usd);
  // The protocol has the agent answer a cancel so; opencode says that its turn ended as any other.
  if (turn.cancelled && end.stop_reason == "end_turn") end.stop_reason = "cancelled";
  if (bin_ == "opencode") countAnswers(end, sent_at_ms, turn.cost_usd);
  // Silence counts as ignoring the command only if the turn ended by itself; a cancelled one has
  // another stop reason by now.
  if (!unknown_command.empty() && !turn.has_output && end.stop_reason == "end_turn") {
    sink_({Notice{"info", fmt::format("{} ignored unknown command /{}", bin_, unknown_command)}});
  }
  sink_({end});
}

// opencode reports the usage of the turn's last answer only, where a tool call made several; its database holds each.
void Transport::countAnswers(Turn& end, int64_t since_ms, std::optional<double> cost_usd) const {
  const std::string session_id = state_.Lock()->session.id();
  agents::OpenCodeUsage answers;
  if (const auto error =
          Try([&] { answers = agents::OpenCodeUsageSince(agents::OpenCodeDBPath(), session_id, since_ms); })) {
    // The usage that the agent reported then stays as it is.
    return log::Debug("acp: opencode's usage not read", "err", *error);
  }
  if (answers.messages == 0 || !end.usage) return;
  // A cost that the agent announced during the turn goes before the database's sum, even if it is
  // zero.
  end.usage = Usage{
      answers.input,   answers.output, answers.cache_read, answers.cache_write, cost_usd.value_or(answers.cost_usd),
      answers.messages};
}

// opencode answers a command that it does not have with silence.
std::string Transport::unknownCommand(const Session& session, std::string_view text) const {
  // Gives the name without its slash, or nothing if there is no reason to complain. "/foo bar"
  // gives foo unless the agent listed it, and "/usr/bin" gives nothing, since a name with a slash
  // inside is taken for a path. A lone slash leaves early, as there would be no first word.
  text = TrimLeft(text);
  if (bin_ != "opencode" || !text.starts_with('/') || IsBlank(text.substr(1))) return "";
  const std::string name(Words(text.substr(1))[0]);
  const auto* known = FindIf(session.info().commands, [&](const SlashCommand& c) { return c.name == name; });
  return known || Contains(name, "/") ? "" : name;
}

void Transport::Cancel(const Context& ctx) {
  auto state = state_.Lock();
  // Set before the notification leaves, so that Prompt sees it however soon the turn ends.
  state->turn.cancelled = true;
  // Emptying the table makes a later RespondPermission fail as unknown instead of answering a
  // second time.
  const auto permissions = std::exchange(state->permissions, {});
  const Object params = {{"sessionId", state->session.id()}};
  state.unlock();

  // Resolved before the cancel leaves, since the turn's end that answers it may be read at once.
  for (const auto& entry : permissions) sink_({PermissionResolved{entry.first}});
  const auto error = Try([&] { connection_.Notify(ctx, "session/cancel", params); });
  if (error) throw *error;
  // Within the cancel's time, however many there are: the turn is to end by then.
  for (const auto& entry : permissions) {
    // A failed answer is passed over, so the remaining requests still get theirs.
    Try([&] { connection_.Answer(ctx, entry.second.rpc_id, PermissionOutcome("")); });
  }
}

void Transport::SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) {
  // Throws for an unsupported setting before anything is sent. The lock lasts for this statement
  // alone.
  const Session::Request request = state_.Lock()->session.ChangeRequest(id, value);
  const auto on_reply = [this, request](const Reply& reply) {
    if (reply.failed()) return;
    auto state = state_.Lock();
    Events events = state->Announce(state->session.TakeChange(request, reply.result));
    state.unlock();
    emit(std::move(events));
  };
  const Reply reply = Wrapping("acp: " + request.method,
                               [&] { return connection_.Call(ctx, request.method, request.params, {on_reply}); });
  if (!reply.failed()) return;
  // Callers can tell a setting that the agent cannot change from a value that it rejects; other
  // failures carry just its message.
  if (reply.code() == kMethodNotFound) throw Error(ErrConfigUnsupported);
  throw reply.code() == kInvalidParams ? Error(ErrConfigInvalidValue, reply.Message()) : Error(reply.Message());
}

void Transport::RespondPermission(const std::string& request_id, const std::string& option_id) {
  auto state = state_.Lock();
  const Permission* asked = Find(state->permissions, request_id);
  if (!asked) throw Error(ErrUnknownPermission).Wrap("acp: request {}", Quote(request_id));
  const auto is_chosen = [&](const PermissionOption& option) { return option.option_id == option_id; };
  // An empty option id is let through: it means that none was chosen.
  if (!option_id.empty() && !FindIf(asked->options, is_chosen)) {
    throw Error("acp: permission request {} has no option {}", Quote(request_id), Quote(option_id));
  }
  // Copied before the erase, which leaves `asked` dangling. With the entry gone while the answer
  // is under way, a second response to the same request is refused.
  Permission permission = *asked;
  state->permissions.erase(request_id);
  state.unlock();

  // An answer that the agent did not take may be given again: the agent still waits for one.
  const auto answer = [&] {
    connection_.Answer(Timeout(kAgentWriteTimeout), permission.rpc_id, PermissionOutcome(option_id));
  };
  if (const auto error = Try(answer)) {
    state.lock();
    // After a cancel the request is not put back, since Cancel has given up all that were open.
    if (!state->turn.cancelled) state->permissions.emplace(request_id, std::move(permission));
    throw *error;
  }
  sink_({PermissionResolved{request_id, option_id}});
}

void Transport::onMessage(const json::Value& id, const std::string& method, const json::Value& params) {
  // A message without an id is a notification, and those of other methods are ignored. Each other
  // request must be refused, or the agent would wait for an answer.
  if (id.is_null()) {
    if (method == "session/update") emit(onUpdate(params));
  } else if (method == "session/request_permission") {
    emit(onPermissionRequest(id, params));
  } else {
    connection_.Refuse(id, kMethodNotFound, "Method not found: " + method);
  }
}

Events Transport::onUpdate(const json::Value& params) {
  const auto state = state_.Lock();
  const std::string& ours = state->session.id();
  // Until the session has an id, updates for any session are taken. After that, those that name
  // another are dropped, and those that name none count as ours.
  if (!ours.empty() && !IsOneOf(params["sessionId"].AsString(), {"", ours})) return {};

  const json::Value& update = params["update"];
  if (update["sessionUpdate"].AsString() == "usage_update") {
    const json::Value& cost = update["cost"];
    // The last amount in dollars stands for the turn; other currencies are ignored.
    if (EqualFold(cost["currency"].AsString(), "USD")) state->turn.cost_usd = cost["amount"].AsDouble();
    return {};
  }
  // The session takes its changes during a load as well, but Announce stays silent until Open has
  // set the id.
  Events events = state->Announce(state->session.TakeUpdate(update));
  if (state->replay) {
    // History keeps the agent's time if it gives one above zero.
    const int64_t at_ms = params["_meta"]["agentTimestampMs"].AsInt();
    state->replay->Add(update, at_ms > 0 ? at_ms : NowMs());
  } else if (!state->loading && events.empty()) {
    events = state->translator.Translate(update);
    state->turn.has_output |= !events.empty();
  }
  return events;
}

Events Transport::onPermissionRequest(const json::Value& id, const json::Value& params) {
  PermissionRequest request = PermissionRequestOf(id_prefix_ + "-p" + IDText(id), params);
  const auto state = state_.Lock();
  // Stored before the event is emitted, so an answer given at once finds its request.
  state->permissions[request.request_id] = {id, request.options};
  state->translator.EndMessage();
  // A question counts as output, so the turn is not reported as having ignored a command.
  state->turn.has_output = true;
  return {{std::move(request)}};
}

Events Transport::State::Announce(SessionInfoEvent change) {
  // The caller holds the lock. An unchanged session yields nothing, and does not break up the
  // message under way.
  if (session.id().empty() || change == SessionInfoEvent{}) return {};
  translator.EndMessage();
  return {{std::move(change)}};
}

void Transport::emit(Events events) {
  // Must be called without the lock, as the sink may call back into this object.
  for (Event& event : events) sink_(std::move(event));
}

}  // namespace orvane::chat::acp
