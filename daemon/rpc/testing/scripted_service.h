// A SessionService whose requests say what it is to do, for testing the RPC layer itself. Thread-safe.
#pragma once

#include <atomic>

#include "base/sync.h"
#include "korvel/v0/session.rpc.h"

namespace orvane::rpc {

class ScriptedService : public SessionService {
 public:
  // Echoes `seq`.
  api::SendInputResponse SendInput(const Context&, const api::SendInputRequest& request) override;

  // Echoes `headers` and `body`. The method "fail" throws `path` with the code `port`; "hang" waits for its context.
  api::RelayHttpResponse RelayHttp(const Context& ctx, const api::RelayHttpRequest& request) override;

  // Sends `from_offset` chunks. Then the window "fail" throws DataLoss, "hang" waits and "flood" sends without end. The
  // chunks of the window "varied-<seed>" are of many sizes, and half noise.
  void AttachSession(const Context& ctx, const api::AttachSessionRequest& request,
                     Stream<api::OutputChunk>& out) override;

  // One window, whose note is not UTF-8 and whose name and directory are the caller's user agent and address.
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest&) override;

  // `exit_code` is running().
  api::KillSessionResponse KillSession(const Context&, const api::KillSessionRequest&) override;

  // The calls that hang or flood now.
  int running() const { return running_; }

 private:
  Permit countAsRunning();

  std::atomic<int> running_ = 0;
};

}  // namespace orvane::rpc
