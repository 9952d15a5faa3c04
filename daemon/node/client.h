// A daemon in role "node", as the hub calls it: every call is passed on unchanged. Thread-safe; shared by the node
// table and the calls under way.
#pragma once

#include <atomic>

#include "korvel/v0/event.rpc.h"
#include "node/node.h"
#include "remote/node_build.h"

namespace orvane::node {

inline constexpr Sentinel ErrNodeDown{"node is not responding"};
inline constexpr Sentinel ErrNotLoopback{"node url must be a loopback address until hub↔node auth exists"};

class Client final : public Node,
                     public remote::LiveNode,
                     public rpc::SessionServiceClient,
                     public rpc::WorkspaceServiceClient,
                     public rpc::StatsServiceClient,
                     public rpc::AgentServiceClient,
                     public rpc::RunServiceClient {
 public:
  // A node's API has no authentication, so anything but a plain loopback URL is refused.
  static std::shared_ptr<Client> New(std::string_view url);

  const std::string& URL() const { return url_; }

  // While a node is marked down, its calls fail at once with Unavailable and ErrNodeDown.
  bool Down() const { return *down_; }
  // Returns whether that changed anything.
  bool SetDown(bool down) { return down_->exchange(down) != down; }

  // These two reach a node that is marked down, too.
  api::HandshakeResponse Handshake(const Context& ctx) override;
  void Handoff(const Context& ctx, const std::string& binary_path) override;

 private:
  Client(std::string url, std::shared_ptr<std::atomic<bool>> down, const rpc::Channel& gated);

  const std::string url_;
  const std::shared_ptr<std::atomic<bool>> down_;
  rpc::EventServiceClient events_;
};

}  // namespace orvane::node
