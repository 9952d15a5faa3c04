// Bringing a node on another machine to this daemon's build: finding that build, and waiting for the node to answer.
#pragma once

#include <functional>

#include "api/api.h"
#include "base/context.h"
#include "base/path.h"
#include "korvel/v0/event.pb.h"

namespace orvane::remote {

// What an upgrade needs of a running node.
class LiveNode {
 public:
  virtual ~LiveNode() = default;
  virtual void Handoff(const Context& ctx, const std::string& binary_path) = 0;
  virtual api::HandshakeResponse Handshake(const Context& ctx) = 0;
};

// The daemon built for linux-<arch>: under ORVANE_NODE_BIN_DIR, the data directory, this program's resources or those
// of the image before a live upgrade. Throws for none, and for one that its owner or mode makes untrustworthy.
Path BinaryFor(const Path& data_dir, std::string_view arch);

// In lower-case hexadecimal.
std::string FileSHA256(const Path& path);

// The first answer whose version `accept` takes, or any answer without one. Throws the last failure after `wait`.
api::HandshakeResponse WaitHandshake(const Context& ctx, LiveNode& node, Duration wait,
                                     const std::function<bool(const std::string& version)>& accept = {});

// Until a node that has just been started answers.
api::HandshakeResponse WaitNode(const Context& ctx, LiveNode& node, Duration limit);

bool CanHandOff(const api::HandshakeResponse& answer);

}  // namespace orvane::remote
