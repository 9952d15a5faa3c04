// A window as clients see it. Runs for every window of every listing, so it only gathers what is known already.
// Thread-safe; owned by the local node.
#pragma once

#include "api/api.h"
#include "korvel/v0/common.pb.h"
#include "session/manager.h"

namespace orvane::node {

class Describer {
 public:
  explicit Describer(session::Manager& manager) : manager_(manager) {}

  api::Session Describe(const session::Sess& window);

 private:
  session::Manager& manager_;
};

}  // namespace orvane::node
