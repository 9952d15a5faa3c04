// How automations, the team and remote machines plug into the hub: the moments at which it tells or asks them. A
// feature overrides those that concern it. Calls come from request threads.
#pragma once

#include <vector>

#include "automations/host.h"
#include "base/sync.h"
#include "base/text.h"
#include "korvel/v0/workspace.pb.h"

namespace orvane::hub {

// The only files of a VM or a server that the hub can read for itself. A server has none: both are empty.
struct SharedFolder {
  Path there, here;
};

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

  // Before a Space is deleted, which may still fail, or its server is removed; and after it has been deleted.
  virtual void WorkspaceDeleting(const Context&, const std::string& /*workspace_id*/) {}
  virtual void WorkspaceDeleted(const Context&, const std::string& /*workspace_id*/) {}

  // Before a machine that sleeps is stopped, within a limit, and once it has: what its windows did must be saved first.
  virtual void MachineStopping(const Context&, const std::string& /*node_id*/) {}
  virtual void MachineStopped(const std::string& /*node_id*/) {}

  // Whether it has work on that node, which must then not be put to sleep.
  virtual bool BusyOn(const std::string& /*node_id*/) { return false; }

  // For the machines that it adds, and empty for any other: where a listed Space's repository is; which of a node's
  // files are here too; and, starting it if need be, a hold that keeps a Space's machine awake. The last may throw.
  virtual std::optional<automations::Place> PlaceOf(const api::WorkspaceSummary&) { return std::nullopt; }
  virtual std::optional<SharedFolder> FolderOf(const std::string& /*node_id*/) { return std::nullopt; }
  virtual Permit WakeMachineOf(const Context&, const std::string& /*workspace_id*/) { return nullptr; }
};

// Filled before the hub serves, in the order in which the handshake lists them.
class Features {
 public:
  void Add(Feature& feature) { all_.push_back(&feature); }

  template <class... Params>
  void Tell(void (Feature::*news)(Params...), const std::type_identity_t<Params>&... args) const {
    for (Feature* feature : all_) (feature->*news)(args...);
  }

  // The first answer that is not empty.
  template <class Answer, class... Params>
  Answer Ask(Answer (Feature::*question)(Params...), const std::type_identity_t<Params>&... args) const {
    for (Feature* feature : all_) {
      if (Answer answer = (feature->*question)(args...)) return answer;
    }
    return {};
  }

  auto begin() const { return all_.begin(); }
  auto end() const { return all_.end(); }

 private:
  std::vector<Feature*> all_;
};

}  // namespace orvane::hub
