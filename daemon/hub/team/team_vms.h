// What the team needs of the feature that runs VMs. Called on many threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/sync.h"

namespace orvane::hub {

class TeamVms {
 public:
  struct Vm {
    std::string node_id, workspace_id, name, root_dir;
  };

  // Asleep or not, in the registry's order.
  virtual std::vector<Vm> ListVms() = 0;

  // Starts the VM, without upgrading it, and waits for its node. It does not hibernate while the permit lives.
  virtual Permit KeepRunning(const Context& ctx, const Vm& vm) = 0;

  // Of the VM's daemon, to the hub's version. The wait throws when `ctx` ends first; a failed upgrade is only logged.
  virtual void WaitWhileUpgrading(const Context& ctx, const Vm& vm) = 0;
  virtual void Upgrade(const Context& ctx, const Vm& vm) = 0;
  virtual void UpgradeInBackground(const Vm& vm) = 0;

 protected:
  ~TeamVms() = default;
};

}  // namespace orvane::hub
