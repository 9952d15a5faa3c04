// The remote nodes that the user configured: nodes.json, then the --node flags.
#pragma once

#include "base/path.h"
#include "node/client.h"

namespace orvane::node {

struct Remote {
  std::string id;
  std::shared_ptr<Client> client;
};

// In the order in which their ids first appear; a later entry changes only the address. Any defect throws.
std::vector<Remote> LoadRemotes(const Strings& flags, const Path& data_dir);

}  // namespace orvane::node
