// How automations, the team and remote machines plug into the hub: the moments at which it tells or asks them. A
// feature overrides those that concern it. Calls come from request threads.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/text.h"

namespace orvane::hub {

class Feature {
 public:
  virtual ~Feature() = default;

  // For the handshake: the kinds of machine that it adds, and its other abilities.
  virtual Strings MachineCapabilities(const Context&) { return {}; }
  virtual Strings Capabilities() { return {}; }

  // A client worked with a remote node: opened something there, attached or wrote to a chat.
  virtual void NodeUsed(const std::string& /*node_id*/) {}

  // Windows on a remote node were started or ended.
  virtual void WindowsChanged(const std::string& /*node_id*/) {}

  // Before a Space is deleted, which may still fail; and after it has been.
  virtual void WorkspaceDeleting(const Context&, const std::string& /*workspace_id*/) {}
  virtual void WorkspaceDeleted(const Context&, const std::string& /*workspace_id*/) {}
};

// Filled before the hub serves, in the order in which the handshake lists them.
class Features {
 public:
  void Add(Feature& feature) { all_.push_back(&feature); }

  template <class... Params>
  void Tell(void (Feature::*news)(Params...), const std::type_identity_t<Params>&... args) const {
    for (Feature* feature : all_) (feature->*news)(args...);
  }

  auto begin() const { return all_.begin(); }
  auto end() const { return all_.end(); }

 private:
  std::vector<Feature*> all_;
};

}  // namespace orvane::hub
