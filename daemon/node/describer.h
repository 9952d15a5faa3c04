// A window as clients see it. Runs for every window of every listing, so it only gathers what is known already.
// Thread-safe; owned by the local node.
#pragma once

#include "agents/digests.h"
#include "api/api.h"
#include "korvel/v0/common.pb.h"
#include "remote/ports/scanner.h"
#include "session/manager.h"

namespace orvane::node {

class Describer {
 public:
  Describer(session::Manager& manager, remote::Scanner& ports);

  api::Session Describe(const session::Sess& window) { return describe(window, true); }
  // A window that has just started listens on no port yet, so its answer waits for no scan of them.
  api::Session DescribeNew(const session::Sess& window) { return describe(window, false); }

 private:
  api::Session describe(const session::Sess& window, bool with_ports);
  void describeConversation(const session::Sess& window, api::Session& out);
  void addBridges(const session::Sess& window, bool with_ports, api::Session& out);
  Path transcriptPath(const agents::Agent& agent, const std::string& cwd, const std::string& id);

  session::Manager& manager_;
  remote::Scanner& ports_;
  agents::Digests digests_;
  Guarded<std::map<std::tuple<const agents::Agent*, std::string, std::string>, Path>> transcripts_;
};

}  // namespace orvane::node
