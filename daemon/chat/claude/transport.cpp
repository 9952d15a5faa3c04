/*
 * Callers' threads write JSON lines to the agent, while one reader thread takes each line it
 * prints, works out the effects under the state lock, and carries them out after releasing it. A
 * caller that needs an answer registers an outcome in the shared state before it writes, then
 * waits until the reader finishes that outcome. Start must come first, as it launches the reader.
 * When the output ends, the reader fails whatever is still waited for and marks the state, so that
 * later prompts and changes are refused at once.
 */
#include "chat/claude/transport.h"

#include "chat/claude/import.h"
#include "chat/claude/wire.h"
#include "chat/redact.h"

namespace orvane::chat::claude {
namespace {

using json::Object;

constexpr size_t kMaxLineBytes = 1 * GiB;  // only so that endless output cannot take all memory

Error exitedError() { return Error(ErrAgentClosed, "chat: claude: output closed before the turn ended"); }

}  // namespace

// Nothing here waits for the agent's answers. The initialize response is taken in by the reader
// whenever it comes, and updates the session then.
SessionInfo Transport::Start(const Context& ctx, const StartSpec& spec) {
  const bool resumed = !spec.resume_id.empty();
  History history = spec.import_history && resumed ? ImportHistory(spec.cwd, spec.resume_id) : History{};
  const std::string session_id = resumed ? spec.resume_id : spec.new_session_id;

  auto state = state_.Lock();
  state->session = Session(session_id, AcceptableChoices(spec.config));
  // The first two ids are req_1 and req_2. Only the first is registered as awaited, so a response
  // to the second is dropped.
  const std::string initialize_id = state->NextRequestID(), display_id = state->NextRequestID();
  state->awaited[initialize_id].on_success = &Session::TakeInitializeResponse;
  SessionInfoEvent info = state->session.Info();
  state.unlock();

  // The sink is called without the lock, and before the reader exists, so the session info and the
  // imported history precede all live events.
  if (!session_id.empty()) wiring_.sink({std::move(info)});
  for (Event& event : history.events) wiring_.sink(std::move(event));
  send(ctx, ControlRequest(initialize_id, Object{{"subtype", "initialize"}}), "initialize");
  const Object display = {{"subtype", "set_max_thinking_tokens"}, {"thinking_display", "summarized"}};
  send(ctx, ControlRequest(display_id, display), "thinking display");
  reader_.Go("claude-reader", [this](const Context& reading) { read(reading); });
  return {session_id, resumed, history.was_read};
}

// Returns when the reader sees the turn's result, and throws if the turn failed, the output closed
// or the write did not succeed.
void Transport::Prompt(const Context& ctx, const PromptInput& input) {
  const auto turn = std::make_shared<Outcome>();
  {
    const auto state = state_.Lock();
    // With the output ended no reader is left to finish the turn, so waiting would last as long as
    // the context allows.
    if (state->output_ended) throw exitedError();
    // Set before the prompt is written, because the result may be read before the write returns.
    // The local pointer keeps the outcome alive once the reader has taken the shared one.
    state->turn = turn;
    state->cancelled = false;
    // Open tools, streamed ids and uncounted thinking tokens of the last turn do not carry over.
    state->translator = {};
  }
  const Cleanup leave = [&] { state_.Lock()->turn.reset(); };
  send(ctx, UserLine(input), "write prompt");
  input.sent();
  turn->Wait(ctx);
}

// Does nothing when no prompt runs. Otherwise it interrupts the turn and answers the open
// permission requests, trying every write even if an earlier one fails, and throws the first
// failure at the end.
void Transport::Cancel(const Context& ctx) {
  auto state = state_.Lock();
  if (!state->turn) return;
  state->cancelled = true;
  const std::string interrupt_id = state->NextRequestID();
  // Taken out under the lock, so a user's answer that comes later finds no request and is not sent
  // on top of this one.
  const auto permissions = std::exchange(state->permissions, {});
  state.unlock();

  // Resolved before the interrupt leaves, since the turn's end that answers it may be read at once.
  for (const auto& entry : permissions) wiring_.sink({PermissionResolved{entry.first}});
  auto failure = Try([&] { send(ctx, ControlRequest(interrupt_id, Object{{"subtype", "interrupt"}}), "cancel"); });
  for (const auto& entry : permissions) {
    const auto error = Try([&] { send(ctx, ControlResponse(entry.first, entry.second.Decide("")), "cancel"); });
    if (!failure) failure = error;
  }
  if (failure) throw *failure;
}

void Transport::SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) {
  // The id and value are captured by copy because the reader thread runs this. The copy put in the
  // map shares its outcome with this one, which is how the wait below is ended.
  const Awaited awaited{
      [id, value](Session& session, const json::Value& response) { session.TakeChange(id, value, response); }};
  auto state = state_.Lock();
  if (state->output_ended) throw exitedError();
  const json::Value request = state->session.ChangeRequest(id, value);
  const std::string request_id = state->NextRequestID();
  state->awaited[request_id] = awaited;
  state.unlock();

  // Covers a failed write or a wait cut short; after a response the entry is already gone and
  // erasing does nothing.
  const Cleanup forget = [&] { state_.Lock()->awaited.erase(request_id); };
  send(ctx, ControlRequest(request_id, request), id);
  awaited.outcome->Wait(ctx);
}

void Transport::RespondPermission(const std::string& request_id, const std::string& option_id) {
  resolve(request_id, option_id, "permission", [&](const Permission& asked) { return asked.Decide(option_id); });
}

void Transport::AnswerQuestions(const std::string& request_id, const Answers& answers) {
  resolve(request_id, "allow_once", "answers", [&](const Permission& asked) { return asked.Answer(answers); });
}

// The reader is stopped after the wait has given its result, whether it ended by itself or the
// context ran out first.
bool Transport::Close(const Context& ctx) {
  const Cleanup stop = [&] { reader_.Stop(); };
  return reader_.Wait(ctx);
}

void Transport::send(const Context& ctx, const json::Value& line, std::string_view what) {
  Wrapping(fmt::format("chat: claude: {}", what), [&] { wiring_.input.Write(ctx, json::Encode(line) + '\n'); });
}

// Makes the decision and takes the request out under the lock, then writes without it. The
// resolved event is sent only once the write has succeeded.
void Transport::resolve(const std::string& request_id, const std::string& option_id, std::string_view what,
                        const std::function<json::Value(const Permission&)>& decide) {
  auto state = state_.Lock();
  const auto asked = state->permissions.find(request_id);
  if (asked == state->permissions.end()) {
    throw Error(ErrUnknownPermission).Wrap("chat: claude: request {}", Quote(request_id));
  }
  // Decided before the request is removed: this throws for an option that was not offered, and the
  // request then stays open for another answer.
  const json::Value decision = decide(asked->second);
  Permission permission = std::move(asked->second);
  // Removed before the write, so that a second answer given meanwhile fails as unknown instead of
  // being sent too.
  state->permissions.erase(asked);
  state.unlock();

  // An answer that the agent did not take may be given again: the agent still waits for one.
  if (const auto error = Try([&] { send(Timeout(kAgentWriteTimeout), ControlResponse(request_id, decision), what); })) {
    state.lock();
    // Not put back after a cancel or the end of output, as nothing would then resolve it.
    if (!state->output_ended && !state->cancelled) state->permissions.emplace(request_id, std::move(permission));
    throw *error;
  }
  wiring_.sink({PermissionResolved{request_id, option_id}});
}

void Transport::read(const Context& ctx) {
  // Runs however the loop ends, also by an exception. The flag and the waiters change under one
  // lock, so no prompt or change can register in between and be left waiting.
  const Cleanup release_waiters = [&] {
    const auto state = state_.Lock();
    state->output_ended = true;
    state->permissions.clear();
    if (const auto turn = std::exchange(state->turn, nullptr)) turn->Finish(exitedError());
    for (const auto& [id, awaited] : std::exchange(state->awaited, {})) awaited.outcome->Finish(exitedError());
  };
  BufferedReader lines(wiring_.output);
  while (const auto line = lines.ReadLine(ctx, kMaxLineBytes)) {
    const json::Value message = json::DecodeLoosely(line->text);
    // The lock lasts for this statement only, so delivery can write, call the sink and wake
    // waiters without holding it.
    Outbox out = handle(*state_.Lock(), message);
    deliver(std::move(out));
  }
}

void Transport::deliver(Outbox out) {
  // A failed reply is swallowed, so the line's events still go out and reading goes on.
  if (!out.reply.is_null()) Try([&] { send(Timeout(kAgentWriteTimeout), out.reply, "reply"); });
  for (Event& event : out.events) wiring_.sink(std::move(event));
  // Last, so that a prompt or change returns after its events have reached the sink.
  if (out.finished) out.finished->Finish(std::move(out.error));
}

// Changes the state and collects effects, but performs none, as the lock is held. Lines of other
// types, and a subagent's stream events, yield nothing.
Transport::Outbox Transport::handle(State& state, const json::Value& line) {
  Outbox out;
  const std::string& type = line["type"].AsString();
  const bool from_subagent = !line["parent_tool_use_id"].is_null();
  if (type == "stream_event" && !from_subagent) {
    state.calls.Take(line);
    state.translator.Stream(line["event"], out.events);
    // The line's own event is handled first. After a cancel the text shown so far is left
    // standing.
    if (line["abandoned_blocks"].is_object() && !state.cancelled)
      state.translator.Withdraw(line["abandoned_blocks"], out.events);
  } else if (type == "assistant") {
    // A set, because one message may arrive in several lines with the same id and must count once.
    if (const std::string& id = line["message"]["id"].AsString(); !id.empty()) state.answers.insert(id);
    state.translator.Assistant(line["message"], from_subagent, out.events);
  } else if (type == "user") {
    state.translator.Results(line["message"], line["tool_use_result"], out.events);
  } else if (type == "system" && line["subtype"].AsString() == "thinking_tokens") {
    // This subtype is caught before the general system branch, so a subagent's count is dropped
    // rather than treated as a notice.
    if (!from_subagent) state.translator.AddThinkingTokens(line["estimated_tokens_delta"].AsInt());
  } else if (type == "system") {
    out.events = SystemNotices(line);
    if (state.session.TakeSystemLine(line)) out.events.push_back({state.session.Info()});
  } else if (type == "result") {
    onResult(state, line, out);
  } else if (type == "control_request") {
    onControlRequest(state, line, out);
  } else if (type == "control_response") {
    onControlResponse(state, line["response"], out);
  } else if (type == "control_cancel_request" && state.permissions.erase(line["request_id"].AsString())) {
    out.events.push_back({PermissionResolved{line["request_id"].AsString()}});
  }
  return out;
}

void Transport::onResult(State& state, const json::Value& line, Outbox& out) {
  Turn end = TurnEnd(line, std::exchange(state.cancelled, false));
  end.usage = TurnUsage(line, state.session_cost_usd);
  // Needs the answer ids, which the next line empties for the coming turn.
  Deduct(*end.usage, state.calls.TakeLost(state.answers));
  end.usage->messages = static_cast<int64_t>(std::exchange(state.answers, {}).size());
  // The turn event is sent even on an error; the error then makes the waiting prompt throw.
  if (end.stop_reason == "error") out.error = Error("chat: claude: {}", end.error);
  out.events.push_back({std::move(end)});
  out.finished = std::exchange(state.turn, nullptr);
}

void Transport::onControlRequest(State& state, const json::Value& line, Outbox& out) {
  const std::string& id = line["request_id"].AsString();
  const json::Value& request = line["request"];
  // Without an id no reply could be addressed.
  if (id.empty() || !request.is_object()) return;
  if (const std::string& subtype = request["subtype"].AsString(); subtype != "can_use_tool") {
    out.reply = ControlRefusal(id, "unsupported control request: " + subtype);
  } else {
    // A request that reuses an open id replaces the earlier one.
    state.permissions.insert_or_assign(id, Permission(id, request)).first->second.Announce(out.events);
  }
}

void Transport::onControlResponse(State& state, const json::Value& response, Outbox& out) {
  // Taking the entry out means a second response with the same id is ignored, as is one whose
  // caller has stopped waiting.
  const auto entry = state.awaited.extract(response["request_id"].AsString());
  if (!entry) return;
  out.finished = entry.mapped().outcome;
  if (response["subtype"].AsString() == "success") {
    entry.mapped().on_success(state.session, response["response"]);
    out.events.push_back({state.session.Info()});
    return;
  }
  out.error =
      Error("chat: claude: {}", Redact(FirstNonEmpty({response["error"].AsString(), "control request failed"})));
  // Lets callers tell a refused value from other failures: "invalid_model", for example, matches
  // by its prefix.
  if (const std::string& code = response["error_code"].AsString(); code == "not_found" || code.starts_with("invalid")) {
    out.error = out.error->WithSentinel(ErrConfigInvalidValue);
  }
}

}  // namespace orvane::chat::claude
