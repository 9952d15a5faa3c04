// A window in chat view of the daemon under test, as a client sees it.
#pragma once

#include "test_daemon.h"

namespace orvane {

class TestChat {
 public:
  using Events = std::vector<api::ChatEvent>;

  TestChat(const TestDaemon& daemon, std::string id) : daemon_(daemon), id_(std::move(id)) {}

  // A new chat with `claude` in the daemon's home, unless the request says otherwise.
  static TestChat Create(const TestDaemon& daemon, api::CreateSessionRequest request = {});

  const std::string& id() const { return id_; }
  pid_t SupervisorPid() const;

  uint64_t Send(const std::string& text, const std::string& client = "", uint64_t seq = 0) const;
  void Configure(const std::string& config_id, const std::string& value) const;

  // The events after those read before: up to the first that passes `last`, or to the stream's end. `patience` bounds
  // the read; kCallPatience suits one of the largest answers, which the agent, the supervisor and the daemon each take
  // a while over in a sanitizer's build.
  Events ReadUntil(const std::function<bool(const api::ChatEvent&)>& last, Duration patience = kPatience);
  Events ReadToEnd(Duration patience = kPatience) { return ReadUntil(nullptr, patience); }
  Events ReadTurn(Duration patience = kPatience);

  // Sends a message, and returns all that the agent says until the next end of a turn.
  std::string Talk(const std::string& text, Duration patience = kPatience);

  static std::string TextOf(const Events& events);

 private:
  const TestDaemon& daemon_;
  const std::string id_;
  int64_t offset_ = 0;
};

}  // namespace orvane
