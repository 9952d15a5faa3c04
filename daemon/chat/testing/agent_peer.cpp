/*
 * Gives a transport one end of a socket pair while the test reads and writes the other. Events
 * gather under a lock, as the sink may be called from another thread than the test's.
 */
#include "chat/testing/agent_peer.h"

#include "base/testing/testing.h"

namespace orvane::chat {

AgentPeer::AgentPeer(std::string_view bin)
    : transport_(SpecFor(bin)->make(
          {ends_.first, ends_.first, [this](Event event) { events_.Lock()->push_back(std::move(event)); }})) {}

std::future<SessionInfo> AgentPeer::Start(StartSpec spec) {
  // The future must be kept: one from std::async waits in its destructor, so dropping it would
  // block the test here.
  return std::async(std::launch::async, [this, spec] { return transport_->Start(Patiently(), spec); });
}

std::future<void> AgentPeer::Prompt(PromptInput input) {
  return std::async(std::launch::async, [this, input] { transport_->Prompt(Patiently(), input); });
}

std::future<void> AgentPeer::Configure(std::string id, std::string value) {
  return std::async(std::launch::async, [=, this] { transport_->SetConfigOption(Patiently(), id, value); });
}

json::Value AgentPeer::Hear() { return json::Decode(heard_.ReadLine(Patiently(), SIZE_MAX).value().text); }

void AgentPeer::Say(std::string_view line) { ends_.second.Write(Patiently(), ReplaceAll(line, "\n", "") + '\n'); }

Events AgentPeer::Take(size_t count) {
  EXPECT_TRUE(Eventually([&] { return events_.Lock()->size() >= count; }));
  // Takes all that has gathered, which may be more than `count`.
  return std::exchange(*events_.Lock(), {});
}

}  // namespace orvane::chat
