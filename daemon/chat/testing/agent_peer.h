// A transport with the test itself at the agent's end of the wire.
#pragma once

#include <future>

#include "base/net.h"
#include "chat/transport.h"

namespace orvane::chat {

class AgentPeer {
 public:
  explicit AgentPeer(std::string_view bin);

  Transport& transport() { return *transport_; }

  // These run beside the test, since they wait for the agent.
  std::future<SessionInfo> Start(StartSpec spec);
  std::future<void> Prompt(PromptInput input);
  std::future<void> Configure(std::string id, std::string value);

  // The next line that the transport wrote.
  json::Value Hear();

  // One JSON text, put on one line.
  void Say(std::string_view line);
  void HangUp() { ends_.second.Shutdown(); }

  // What the sink got since the last call, once that is at least `count` events.
  Events Take(size_t count = 0);

 private:
  std::pair<Socket, Socket> ends_ = Socket::Pair();
  BufferedReader heard_{ends_.second};
  Guarded<Events> events_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace orvane::chat
