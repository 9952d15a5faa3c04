/*
 * Matches an agent's answers to the calls that wait for them. Call files a Pending under a new id,
 * writes the request and waits; the reader started by Serve takes the entry out by the id of the
 * answer, fills it and finishes it. Lines with a method go to the handler instead. The state
 * behind the lock is shared by both sides: once `ended` is set, calls that wait have failed and
 * new ones throw at once.
 */
#include "chat/acp/connection.h"

#include "base/log.h"
#include "base/unicode.h"
#include "chat/redact.h"

namespace orvane::chat::acp {
namespace {

using json::Object;

// How much of a dropped line is searched for its id and method.
constexpr size_t kOversizedPrefixBytes = 4 * KiB;
// Of an error's words, what a chat shows and keeps: an agent may put a whole response of its model's in them.
constexpr size_t kMaxErrorMessageBytes = 1 * KiB;

// The members that stand whole in the start of an object.
json::Value leadingMembers(std::string_view start) {
  json::Value members;
  json::Reader in(start);
  // The text is cut off, so reading usually ends in an error. Try swallows it, and the members set
  // before the cut remain.
  Try([&] {
    if (in.Peek() != json::Kind::kObject) return;
    in.ReadObject([&](std::string_view key) { members.Set(key, json::Decode(in.Skip())); });
  });
  return members;
}

}  // namespace

std::string IDText(const json::Value& id) { return id.is_string() ? id.AsString() : json::Encode(id); }

std::string Reply::Message() const {
  const std::string &message = error["message"].AsString(), &detail = error["data"].AsString();
  // An empty detail counts as contained. "Internal error" with the data "quota used up" gives
  // "Internal error: quota used up"; when data is an object, its own message is preferred.
  const std::string words = Contains(message, detail) ? FirstNonEmpty({error["data"]["message"].AsString(), message})
                                                      : message + ": " + detail;
  // Cut last, so that Redact sees the whole text.
  return EllipsizeBytes(Redact(words), kMaxErrorMessageBytes);
}

std::string Reply::Description() const {
  const int64_t status = error["data"]["http_status"].AsInt();
  return status ? fmt::format("HTTP {}: {}", status, Message()) : fmt::format("{} (code {})", Message(), code());
}

void Reply::ThrowIfFailed() const {
  if (failed()) throw Error("json-rpc error {}: {}", code(), error["message"].AsString());
}

void Connection::State::FailAll(const Error& error) {
  // The caller holds the lock. The map is emptied first, so a late answer to one of these calls
  // finds no entry.
  for (const auto& [id, call] : std::exchange(pending, {})) call->outcome.Finish(error);
}

void Connection::Serve(Handler handler) {
  reader_.Go("acp-reader", [this, handler = std::move(handler)](const Context& ctx) {
    const auto error = Try([&] { read(ctx, handler); });
    // `ended` and FailAll belong under one lock: a call filed between them would wait for an
    // answer that no reader can deliver. A regular end of the output counts as closed too.
    const auto state = state_.Lock();
    state->ended = error ? error->Wrap("read agent output").WithSentinel(ErrAgentClosed) : Error(ErrAgentClosed);
    state->FailAll(*state->ended);
  });
}

Reply Connection::Call(const Context& ctx, const std::string& method, json::Value params, const Hooks& hooks) {
  const auto call = std::make_shared<Pending>();
  call->on_reply = hooks.on_reply;
  auto state = state_.Lock();
  if (state->ended) throw *state->ended;
  const int64_t id = ++state->last_id;
  // Filed before the write, since the answer may arrive before write returns. The lock is released
  // first, because writing can block and the reader needs the lock to take entries.
  state->pending[id] = call;
  state.unlock();

  // Removes the entry when the write fails or the wait ends early; after an answer it is already
  // gone.
  const Cleanup forget = [&] { take(id); };
  Wrapping("acp: " + method, [&] { write(ctx, {{"id", id}, {"method", method}, {"params", std::move(params)}}); });
  // Runs on the calling thread, and by then the answer may already have been handled.
  if (hooks.on_sent) hooks.on_sent();
  call->outcome.Wait(ctx);
  return std::move(call->reply);
}

void Connection::Notify(const Context& ctx, const std::string& method, json::Value params) {
  write(ctx, {{"method", method}, {"params", std::move(params)}});
}

void Connection::Answer(const Context& ctx, const json::Value& id, json::Value result) {
  write(ctx, {{"id", id}, {"result", std::move(result)}});
}

void Connection::Refuse(const json::Value& id, int code, const std::string& message) {
  const Object error = {{"code", code}, {"message", message}};
  // Has a time limit of its own, since the reader calls this too and would otherwise stop reading
  // for as long as the agent does not take input.
  Try([&] { write(Timeout(kAgentWriteTimeout), {{"id", id}, {"error", error}}); });
}

bool Connection::Close(const Context& ctx) {
  const Cleanup stop = [&] { reader_.Stop(); };
  return reader_.Wait(ctx);
}

void Connection::write(const Context& ctx, Object message) {
  message.insert(message.begin(), {"jsonrpc", "2.0"});
  // The line feed ends the message; JSON escapes those inside strings.
  input_.Write(ctx, json::Encode(message) + '\n');
}

void Connection::read(const Context& ctx, const Handler& handler) {
  BufferedReader lines(output_);
  while (const auto line = lines.ReadLine(ctx, kMaxLineBytes)) {
    if (line->size > kMaxLineBytes) {
      dropOversized(line->text.substr(0, kOversizedPrefixBytes));
      continue;
    }
    const json::Value message = json::DecodeLoosely(line->text);
    const std::string& method = message["method"].AsString();
    // A message without a method is an answer. An Error from the handler leaves this loop, and
    // Serve then fails all calls.
    method.empty() ? complete(message) : handler(message["id"], method, message["params"]);
  }
}

void Connection::complete(const json::Value& response) {
  // Ids start at 1, so 0 stands for an unreadable id and finds nothing.
  const auto call = take(ParseInt(IDText(response["id"])).value_or(0));
  if (!call) return;
  call->reply = {response["result"], response["error"]};
  // The reply is stored and the hook has run before Finish wakes the caller, which moves the reply
  // out. An error from the hook becomes the outcome of the call.
  call->outcome.Finish(Try([&] {
    if (call->on_reply) call->on_reply(call->reply);
  }));
}

void Connection::dropOversized(std::string_view start) {
  const json::Value head = leadingMembers(start);
  const json::Value& id = head["id"];
  const std::string& method = head["method"].AsString();
  log::Warn("acp: oversized agent message dropped", "limit_mb", kMaxLineBytes / MiB, "method", method, "has_id",
            !id.is_null());

  const Error too_long("agent message exceeds {} MB", kMaxLineBytes / MiB);
  // A request is refused, a notification just dropped, and an answer with a readable id fails its
  // own call alone.
  if (!method.empty()) {
    if (!id.is_null()) Refuse(id, kInvalidRequest, too_long.message());
  } else if (const auto number = ParseInt(IDText(id))) {
    if (const auto call = take(*number)) call->outcome.Finish(too_long);
  } else {
    state_.Lock()->FailAll(too_long);  // it may have been the answer to any of them
  }
}

std::shared_ptr<Connection::Pending> Connection::take(int64_t id) {
  // Extraction under the lock hands an entry to one taker, so the reader and a caller that gives
  // up cannot both get it.
  const auto entry = state_.Lock()->pending.extract(id);
  return entry ? entry.mapped() : nullptr;
}

}  // namespace orvane::chat::acp
