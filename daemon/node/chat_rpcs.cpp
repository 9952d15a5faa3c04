/*
 * Serves windows in chat view: one path streams a window's log as events, the others carry
 * messages, permission answers, cancellations and settings into the window. Each handler first
 * finds the window and checks that it is a chat. The log arrives in chunks, which are cut into
 * lines, decoded and sent one by one with the offset at which each ends. Messages pass through the
 * manager's input, which works with sequence numbers; the other calls go through a common wrapper
 * that gives failures their codes and marks the window as touched.
 */
#include "node/chat_rpcs.h"

#include "base/log.h"
#include "chat/api_event.h"
#include "node/answers.h"

namespace orvane::node {
namespace {

std::unique_ptr<session::ChunkStream> attach(const Context& ctx, session::ChatRemote& window, uint64_t from,
                                             const std::function<void(size_t)>& holding) try {
  return window.Attach(ctx, from, holding);
} catch (const Error& error) {
  // Tested before the shared table, which would make a bad offset InvalidArgument; here it is
  // OutOfRange. A missing log file becomes NotFound, and other errors take the shared path.
  if (error.Is(session::ErrInvalidOffset)) throw error.WithCode(Code::kOutOfRange);
  if (error.errnum() != ENOENT) throw WithApiCode(error);
  throw error.Wrap("chat log of session {} not found", window.ID()).WithCode(Code::kNotFound);
}

// The event of a line of the log that ends at `end`; nothing for a blank line, or one that cannot be read.
std::optional<api::ChatEvent> eventOf(const std::string& window_id, std::string_view line, uint64_t end,
                                      bool is_replay) {
  if (IsBlank(line)) return std::nullopt;
  api::ChatEvent event;
  // A line that fails to decode is logged and skipped, so that one bad line does not end the whole
  // stream.
  if (const auto error = Try([&] { event = chat::ChatEventToProto(chat::Decode(line)); })) {
    log::Warn("chat: строка журнала не разобрана", "id", window_id, "offset", end, "err", *error);
    return std::nullopt;
  }
  // The offset lies just past the line, where the next one begins.
  event.set_offset(static_cast<int64_t>(end));
  event.set_is_replay(is_replay);
  return event;
}

// The order matters: a rejected setting keeps its meaning even if the window has exited since. An
// error without a code from a window that no longer runs is put down to the exit, as
// FailedPrecondition, where the shared table could make it Internal.
Error callError(const session::ChatRemote& window, const Error& error) {
  if (error.Is(chat::ErrConfigUnsupported)) return error.WithCode(Code::kFailedPrecondition);
  if (error.Is(chat::ErrConfigInvalidValue)) return error.WithCode(Code::kInvalidArgument);
  if (window.Running() || error.code() || error.Is(session::ErrHandoffInProgress)) return WithApiCode(error);
  return error.Wrap("session {} exited", window.ID()).WithCode(Code::kFailedPrecondition);
}

}  // namespace

void ChatRpcs::AttachChat(const Context& ctx, const api::AttachChatRequest& request, rpc::Stream<api::ChatEvent>& out) {
  AttachChatEvents(
      ctx, request.session_id(), request.from_offset(), [&](const auto& event) { out.Send(event); },
      [&](size_t bytes) { out.Holding(bytes); });
}

void ChatRpcs::AttachChatEvents(const Context& ctx, const std::string& session_id, int64_t from,
                                const std::function<void(api::ChatEvent)>& send,
                                const std::function<void(size_t)>& holding) {
  const auto window = findChat(session_id);
  // Checked before the offset turns unsigned, where -1 would become a huge position.
  if (from < 0) throw Error(Code::kInvalidArgument, "negative from_offset {}", from);
  const auto hold = [&](size_t bytes) {
    if (holding) holding(bytes);
  };
  const auto stream = attach(ctx, *window, from, hold);
  // A reader holds its chunk whole until it lets the chunk go, which it does once it has decoded the chunk's last line:
  // a long line is the last of its chunk, so that the event of one is sent alone. A line's event may be as large as
  // the line, and counts from before it is decoded, so that one far behind is dropped before it makes its copy; while
  // it is sent, Send counts it.
  for (auto chunk = Answering([&] { return stream->Next(ctx); }); chunk;
       chunk = Answering([&] { return stream->Next(ctx); })) {
    // Offset and size are copied because the chunk may be let go inside the loop. A chunk at
    // offset 100 with "ab\ncd\n" gives events that end at 103 and 106.
    uint64_t end = chunk->offset;
    const size_t size = chunk->data->size();
    for (size_t begin = 0; begin < size;) {
      const size_t feed = chunk->data->find('\n', begin);
      const std::string_view line = std::string_view(*chunk->data).substr(begin, feed - begin);
      // Without a newline the search gives npos, and npos + 1 would wrap to 0 and start the chunk
      // over.
      begin = feed == std::string::npos ? size : feed + 1;
      end += line.size() + 1;
      hold(size + line.size());
      std::optional<api::ChatEvent> event = eventOf(session_id, line, end, chunk->is_replay);
      const bool last = begin == size;
      // The line is a view into the chunk, so it must not be used after this; the event has been
      // made already.
      if (last) chunk.reset();
      hold(last ? 0 : size);
      if (event) send(*std::move(event));
      if (last) break;
    }
    hold(0);
  }
}

api::SendChatMessageResponse ChatRpcs::SendChatMessage(const Context& ctx, const api::SendChatMessageRequest& request) {
  const auto window = findChat(request.session_id());
  // Both stay 0 unless set: the supervisor's number is known only if the delivery ran.
  uint64_t by_node = 0, by_supervisor = 0;  // the supervisor remembers across a restart of the daemon
  const auto deliver = [&] {
    by_supervisor = window->SendChat(ctx, request.text(), {request.attachments().begin(), request.attachments().end()},
                                     request.client_id(), request.seq());
  };
  const auto error =
      Try([&] { by_node = manager_.input().Apply(ctx, *window, request.client_id(), request.seq(), deliver); });
  if (error) throw callError(*window, *error);
  // If the supervisor reports 7 and the node 3, the node's count is seeded with 7, and 7 is the
  // answer. A failed call has thrown by now and seeds nothing.
  if (by_supervisor > by_node) manager_.input().Seed(window->ID(), {{request.client_id(), by_supervisor}});

  api::SendChatMessageResponse response;
  response.set_applied_seq(std::max(by_node, by_supervisor));
  return response;
}

api::RespondChatPermissionResponse ChatRpcs::RespondChatPermission(const Context& ctx,
                                                                   const api::RespondChatPermissionRequest& request) {
  const auto window = findChat(request.session_id());
  if (request.request_id().empty()) throw Error(Code::kInvalidArgument, "request_id is required");
  const chat::Answers answers(request.answers().begin(), request.answers().end());
  tell(*window, [&] {
    // Answers decide which call is made; when there are some, the option id is not used.
    answers.empty() ? window->RespondPermission(ctx, request.request_id(), request.option_id())
                    : window->AnswerQuestions(ctx, request.request_id(), answers);
  });
  return {};
}

api::CancelChatTurnResponse ChatRpcs::CancelChatTurn(const Context& ctx, const api::CancelChatTurnRequest& request) {
  const auto window = findChat(request.session_id());
  tell(*window, [&] { window->CancelTurn(ctx); });
  return {};
}

api::SetChatConfigOptionResponse ChatRpcs::SetChatConfigOption(const Context& ctx,
                                                               const api::SetChatConfigOptionRequest& request) {
  const auto window = findChat(request.session_id());
  if (request.config_id().empty()) throw Error(Code::kInvalidArgument, "config_id is required");
  // Refused as Unavailable, before the window is called.
  if (manager_.input().frozen()) throw WithApiCode(Error(session::ErrHandoffInProgress));
  tell(*window, [&] { window->SetConfigOption(ctx, request.config_id(), request.value()); });
  return {};
}

std::shared_ptr<session::ChatRemote> ChatRpcs::findChat(const std::string& id) {
  if (auto window = session::ChatRemote::From(FindWindow(manager_, id))) return window;
  throw Error(Code::kFailedPrecondition, "session {} is not a chat window", id);
}

void ChatRpcs::tell(const session::ChatRemote& window, const std::function<void()>& call) {
  // A failed call throws here, so only one that succeeded counts as input.
  if (const auto error = Try(call)) throw callError(window, *error);
  manager_.input().Touch(window.ID());
}

}  // namespace orvane::node
