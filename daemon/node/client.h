// A daemon in role "node", as the hub calls it: every call is passed on unchanged. Thread-safe; shared by the node
// table and the calls under way.
#pragma once

#include <atomic>
#include <list>

#include "base/sync.h"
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

  // While a node is marked down, its calls fail at once with Unavailable and ErrNodeDown, and so do those that were
  // under way when it was marked, streams included. Those that were refused at once never left, and are ErrDial too.
  bool Down() const { return link_->down; }
  // Returns whether that changed anything.
  bool SetDown(bool down);

  // Whether a call other than a stream has waited for the node's answer for longer than `limit`: it may be gone
  // without a word, which only a call of our own finds out.
  bool Stalled(Duration limit) const;

  // These two reach a node that is marked down, too.
  api::HandshakeResponse Handshake(const Context& ctx) override;
  void Handoff(const Context& ctx, const std::string& binary_path) override;

 private:
  // What the calls share with the client: they may outlive it.
  struct Link {
    struct Call {
      Call(CancelScope* scope, Instant since, bool stream) : scope(scope), since(since), stream(stream) {}
      CancelScope* const scope;
      const Instant since;
      const bool stream;
      std::atomic<bool> ended = false;  // by the node's being marked down
    };
    std::atomic<bool> down = false;
    Guarded<std::list<Call>> calls;

    void Run(const Context& ctx, bool stream, const std::function<void(const Context&)>& call);
  };

  Client(std::string url, std::shared_ptr<Link> link, const rpc::Channel& gated);

  const std::string url_;
  const std::shared_ptr<Link> link_;
  rpc::EventServiceClient events_;
};

}  // namespace orvane::node
