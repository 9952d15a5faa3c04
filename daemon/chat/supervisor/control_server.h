// The supervisor's side of the window's socket (chat/control.h). Each connection has a thread of its own.
#pragma once

#include "base/net.h"
#include "chat/supervisor/conversation.h"

namespace orvane::chat {

// Serves until it is destroyed.
class ControlServer {
 public:
  ControlServer(Listener listener, Conversation& conversation);

 private:
  void serve(const Context& ctx, Socket& socket);
  Response handle(const Request& request);
  void attach(const Context& ctx, Socket& socket, int64_t from);
  std::optional<Log::Follower> answerAttach(const Context& ctx, Socket& socket, int64_t from);

  Listener listener_;
  Conversation& conversation_;
  TaskGroup tasks_;
};

}  // namespace orvane::chat
