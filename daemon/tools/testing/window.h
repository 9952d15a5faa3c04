// A window whose tools are under test. No time passes for real: whenever a tool sleeps, the clock jumps and the node
// makes one exchange with a hub that the test scripts.
#pragma once

#include <google/protobuf/text_format.h>

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "tools/context.h"
#include "tools/exchange/automation_exchange.h"
#include "tools/exchange/team_exchange.h"

namespace orvane::tools {

// From protobuf's text format.
template <class Message>
Message Parsed(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

class RushingClock : public FakeClock {
 public:
  bool Sleep(const Context& ctx, Duration d) override;

  std::function<void()> on_sleep = [] {};
  Duration slept{};
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest();

  // What the node would hand the hub now.
  api::SyncAgentRequestsResponse pending() { return exchange({}); }
  api::SyncTeamRequestsResponse pendingTeam() { return CollectTeamRequests(home_.path(), windows_); }

  // The hub's side of one exchange, in text format. "$" stands for the address of the window's latest request.
  void hubSends(const std::string& text);
  void hubSendsTeam(const std::string& text);

  TempHome home_;
  RushingClock clock_;
  AutomationCtx tool_;

 private:
  api::SyncAgentRequestsResponse exchange(const api::SyncAgentRequestsRequest& request);
  std::string addressed(const std::string& text);

  const LiveWindows windows_ = {{.id = "w", .workspace_id = "space", .agent = "claude", .employee_id = "e"}};
  std::string latest_request_;
};

}  // namespace orvane::tools
