// What a hub and a node answer alike in EventService: the handshake, the shutdown and the live upgrade.
#pragma once

#include <functional>

#include "base/path.h"
#include "base/text.h"
#include "korvel/v0/event.rpc.h"

namespace orvane::node {

// The daemon itself, as its API may steer it.
struct DaemonControl {
  std::string version;
  std::function<void()> shutdown;  // returns at once; the daemon stops a moment later
  std::function<void(const Context&, const Path& binary)> handoff;
};

// What every daemon announces.
Strings Capabilities();

class ControlRpcs : public rpc::EventService {
 public:
  explicit ControlRpcs(DaemonControl control) : control_(std::move(control)) {}

  api::HandshakeResponse Handshake(const Context&, const api::HandshakeRequest&) override;
  api::ShutdownResponse Shutdown(const Context&, const api::ShutdownRequest&) override;
  api::HandoffResponse Handoff(const Context&, const api::HandoffRequest&) override;

 private:
  virtual Strings capabilities(const Context& ctx) const = 0;

  const DaemonControl control_;
};

}  // namespace orvane::node
