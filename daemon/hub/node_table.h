// The hub's nodes and their health. A remote node that is slow or unreachable is marked down, so that calls to it fail
// at once, until a probe finds it again. Thread-safe; no lock is held while a node is called.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "base/tasks.h"
#include "node/remotes.h"

namespace orvane::hub {

// One node, ready to be called. The errors of a remote one come back as "node <id>: ..." with their code.
struct Route {
  std::string id;
  std::shared_ptr<node::Node> node;  // null when it has left the table, or is not in it yet
  bool absent = false;               // a node that is expected but not in the table: it has not left

  bool is_local() const { return id == node::kLocalId; }
  // Why a route without a node goes nowhere.
  Error Missing() const {
    return absent ? Error(Code::kUnavailable, "node {} is not available", id)
                  : Error(Code::kUnavailable, "node {} removed", id);
  }

  // route.Call(&Node::SendInput, ctx, request). A call whose time ran out while the hub found its node, or woke it,
  // goes no further: the node would act on it as its caller has given up.
  template <class Method, class... Args>
  auto Call(Method method, const Context& ctx, Args&&... args) const {
    if (!node) throw Missing();
    ctx.Check();
    try {
      return ((*node).*method)(ctx, std::forward<Args>(args)...);
    } catch (const Error& error) {
      throw is_local() ? error : error.Wrap("node {}", id);
    }
  }
};

// One remote node's part in a fan-out: a value or an error.
template <class T>
struct NodeResult {
  std::string id;
  T value;
  std::optional<Error> error;
};

class NodeTable {
 public:
  static constexpr Duration kFanoutTimeout = 2s;
  static constexpr Duration kProbeTimeout = 1s;  // a handshake's, which asks nothing of the node's disk

  NodeTable(node::Node& local, const std::vector<node::Remote>& remotes);

  // "" and "local" are the built-in node.
  Route Find(const std::string& id) const;
  Route Local() const { return {node::kLocalId, local_}; }

  std::shared_ptr<node::Client> Remote(const std::string& id) const;
  std::vector<node::Remote> Remotes() const;  // by id
  bool HasRemotes() const { return !remotes_.Lock()->empty(); }

  void AddRemote(const std::string& id, std::shared_ptr<node::Client> client);
  void RemoveRemote(const std::string& id);
  // `changed` is notified after each node that joins or leaves the table, until the permit goes.
  [[nodiscard]] Permit WatchMembers(Wakeup& changed) { return members_.Watch(changed); }

  // `ask(ctx, node)` of every remote node at once, each within kFanoutTimeout. The results are in id order.
  template <class Ask>
  auto Fanout(const Context& ctx, Ask ask) {
    return FanoutById(ctx, [&](const Context& ctx, const std::string&, node::Node& node) { return ask(ctx, node); });
  }

  // The same with `ask(ctx, id, node)`.
  template <class Ask>
  auto FanoutById(const Context& ctx, Ask ask) {
    const std::vector<node::Remote> remotes = Remotes();
    std::vector<NodeResult<std::invoke_result_t<Ask, Context, std::string, node::Node&>>> results(remotes.size());
    InParallel(remotes.size(), [&](size_t i) {
      auto& result = results[i];
      result.id = remotes[i].id;
      result.error = Try([&] { result.value = ask(ctx.WithTimeout(kFanoutTimeout), result.id, *remotes[i].client); });
      if (result.error && !ctx.Done()) NoteFailure(result.id, *result.error);
    });
    return results;
  }

  // Marks the node down when the error says that it was slow or unreachable, and the node does not answer a handshake
  // within kProbeTimeout either. The handshake is asked on a task of the table's own, one at a time for a node: the
  // caller does not wait for it, and many calls that fail at once ask it once.
  void NoteFailure(const std::string& id, const Error& error);
  void MarkDown(const std::string& id, const Error& error);
  void MarkUp(const std::string& id);

  // Asks the nodes that are marked down for a handshake, and those with a call that has waited for longer than
  // kFanoutTimeout: once, and every three seconds until `ctx` ends, while there is a remote node (a table without one
  // waits for the first to join). Those that answer are up, the others down.
  void Probe(const Context& ctx);
  void RunHealthProbe(const Context& ctx);

 private:
  const std::shared_ptr<node::Node> local_;
  Guarded<std::map<std::string, std::shared_ptr<node::Client>>> remotes_;
  Guarded<std::set<std::string>> checked_;  // the nodes whose handshake NoteFailure is waiting for
  Watchers members_;
  Wakeup joined_;  // the probe's
  Permit probe_watching_;
  TaskGroup checks_;  // last: its tasks use the rest
};

}  // namespace orvane::hub
