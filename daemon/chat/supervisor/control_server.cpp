/*
 * Accepts connections and answers their requests in turn, one line of JSON for a response. Most
 * requests become a call on the Conversation, whose errors go back as a response and leave the
 * connection open. An attach takes the connection over instead: a header, then the log's bytes
 * until the client speaks or leaves, is dropped, or the log ends. tasks_ is declared last and so
 * destroyed first, while the listener that its tasks use still exists.
 */
#include "chat/supervisor/control_server.h"

#include "base/backlog.h"
#include "chat/supervisor/request_reader.h"

namespace orvane::chat {
namespace {

// Limits a single write, not the stream: a client that stops reading holds its thread for 30s at
// most.
constexpr Duration kWriteTimeout = 30s;
constexpr std::string_view kJsonSpace = " \t\r\n";

void respond(const Context& ctx, Socket& socket, const Response& response) {
  socket.Write(ctx.WithTimeout(kWriteTimeout), json::Encode(response) + '\n');
}

// An attached client has nothing more to say: its next word, or its leaving, ends the stream.
void waitForGoodbye(const Context& ctx, Socket& socket) {
  Try([&] {
    // White space is skipped because the newline that ended the attach request may still be
    // unread.
    for (char c; socket.Read(ctx, {&c, 1}) == 1 && Contains(kJsonSpace, {&c, 1});) {
    }
  });
}

}  // namespace

ControlServer::ControlServer(Listener listener, Conversation& conversation)
    : listener_(std::move(listener)), conversation_(conversation) {
  tasks_.Go("chat-accept", [this](const Context& accepting) {
    while (auto accepted = listener_.Accept(accepting)) {
      tasks_.Go("chat-control", [this, socket = std::move(*accepted)](const Context& ctx) mutable {
        Try([&] { serve(ctx, socket); });  // a connection that fails concerns only its client
      });
    }
  });
}

// Ends at the first request that is not one.
void ControlServer::serve(const Context& ctx, Socket& socket) try {
  RequestReader requests(socket);
  while (const auto request = requests.Next(ctx)) {
    // No request is read after this one, as waitForGoodbye takes over reading the socket.
    if (request->op == "attach") return attach(ctx, socket, request->from);
    respond(ctx, socket, handle(*request));
  }
} catch (const Error& error) {
  if (!error.Is(ErrRequestTooLarge)) throw;
  respond(ctx, socket, {.error = error.message()});
}

Response ControlServer::handle(const Request& request) try {
  Response response{.ok = true};
  if (request.op == "status") {
    response.status = conversation_.GetStatus();
  } else if (request.op == "send") {
    // A repeat is answered with the highest number applied for that client: 5 sent again after 7
    // returns 7.
    response.applied_seq = conversation_.Send(request);
  } else if (request.op == "cancel") {
    conversation_.Cancel();
  } else if (request.op == "config") {
    conversation_.Configure(request.config_id, request.value);
  } else if (request.op == "permission") {
    conversation_.Respond(request);
  } else if (request.op == "kill") {
    conversation_.Kill(request.signal);
  } else {
    throw Error("unknown op {}", Quote(request.op));
  }
  return response;
} catch (const Error& error) {
  // An error that carries no code is sent with code 0.
  return {.error = error.message(), .code = static_cast<int>(error.code().value_or(Code{}))};
}

void ControlServer::attach(const Context& serving, Socket& socket, int64_t from) {
  TaskGroup watcher(serving);
  watcher.Go("chat-attached", [&](const Context& ctx) {
    waitForGoodbye(ctx, socket);
    watcher.Cancel();
  });
  const Context& ctx = watcher.context();
  // A client that was dropped to make room finds the connection closed in mid-stream, and attaches again.
  Backlog backlog(BacklogBudget::Process(), [&] { watcher.Cancel(); });
  auto follower = answerAttach(ctx, socket, from);
  while (const auto chunk = follower ? follower->Next(ctx, &backlog) : std::nullopt) {
    // A Cleanup, so the bytes are given back even when the write throws.
    const Cleanup give = [&] { backlog.Give(chunk->data.size()); };
    socket.Write(ctx.WithTimeout(kWriteTimeout), chunk->data);
  }
}

// Writes the header, and returns what is to follow it.
std::optional<Log::Follower> ControlServer::answerAttach(const Context& ctx, Socket& socket, int64_t from) {
  const auto accept = [&](uint64_t log_size) {
    Status status = conversation_.GetStatus();
    // The log may have grown since the follower was made, so the follower's figure replaces the
    // one in the status.
    status.log_size = static_cast<int64_t>(log_size);
    respond(ctx, socket, {.ok = true, .status = status});
  };
  const bool is_ready = conversation_.ready().IsSet();
  // A client starting at 0 has no offset to check, so it gets its header at once and waits for the
  // log afterwards. Another offset cannot be checked yet and is refused below.
  if (!is_ready && from == 0) {
    accept(0);
    return conversation_.ready().Wait(ctx) ? conversation_.Follow(0) : std::nullopt;
  }

  std::optional<Log::Follower> follower;
  // A negative offset is caught before Follow takes it as unsigned, where -1 would become the
  // largest offset there is.
  const auto error =
      !is_ready || from < 0 ? Error(ErrInvalidOffset) : Try([&] { follower = conversation_.Follow(from); });
  if (follower) {
    accept(follower->snapshot());
  } else if (error) {
    respond(ctx, socket, {.error = error->Is(ErrInvalidOffset) ? "invalid offset" : "attach: " + error->message()});
  } else {
    // Reached when Follow finds no log, as after an agent that exited before one was opened.
    respond(ctx, socket, {.error = "log is not available"});
  }
  return follower;
}

}  // namespace orvane::chat
