/*
 * Carries the hub's side of one call to a node, in three steps. SyncRequest gathers what the hub
 * has to say; once the call has succeeded, SyncDelivered settles exactly what that request
 * carried, and HandleSync acts on what the windows asked in return. Acks and outcomes of runs wait
 * in the store, replies to result requests only in `read_replies_`, so the two are settled in
 * different ways. Failures are caught piece by piece, so that one bad read or request doesn't hold
 * up the rest.
 */
#include "automations/exchange/exchange.h"

#include "base/collections.h"

namespace orvane::automations {
namespace {

// Acks older than 30 days go, and the store is asked to drop them at most once an hour.
constexpr Duration kAckPruneEvery = 1h, kAckKeep = 30 * 24h;

void addAll(auto* field, auto items) {
  for (auto& item : items) field->Add(std::move(item));
}

}  // namespace

api::SyncAgentRequestsRequest Exchange::SyncRequest(const std::string& node_id, const NodeSpaces& spaces) {
  api::SyncAgentRequestsRequest request;
  // Each part is read under its own guard: when one read fails, the call still carries the others,
  // and the part left out stays undelivered for a later call.
  log::TryOrWarn([&] { addAll(request.mutable_acks(), core_.store.requests.Undelivered(node_id)); },
                 "automations: ответы окнам не прочитаны", "node", node_id);
  log::TryOrWarn([&] { addAll(request.mutable_outcomes(), reports_.Outcomes(node_id)); },
                 "automations: итоги прогонов окнам не прочитаны", "node", node_id);
  // Copied, not moved out: a reply must stay here until SyncDelivered erases it, or a failed call
  // would lose it.
  for (const auto& [_, reply] : ValueOr(*read_replies_.Lock(), node_id)) *request.add_outcomes() = reply;
  log::TryOrWarn([&] { addAll(request.mutable_progress(), reports_.WindowProgress(node_id)); },
                 "automations: идущие прогоны окон не прочитаны", "node", node_id);
  for (const auto& space : spaces) {
    // The snapshot is filled from the Space acted on but bears the id that the windows know. For
    // the pair "far.mac" and "far", it shows the automations of "far" under "far.mac".
    log::TryOrWarn([&] { request.mutable_snapshots()->Add(reports_.SnapshotOf(space.first, space.second)); },
                   "automations: снимок Space не собран", "workspace", space.second);
  }
  return request;
}

void Exchange::SyncDelivered(const std::string& node_id, const api::SyncAgentRequestsRequest& sent) {
  RequestTable& requests = core_.store.requests;
  for (const api::ProposalAck& ack : sent.acks()) {
    log::TryOrWarn([&] { requests.MarkDelivered(node_id, ack); }, "automations: доставка ответов окнам не отмечена",
                   "node", node_id);
  }
  for (const api::RunOutcome& outcome : sent.outcomes()) {
    // AgentRead sets `read`, which tells a reply kept in memory from the outcome of a run that a
    // window started; both travel in the same field.
    if (outcome.read()) {
      (*read_replies_.Lock())[node_id].erase(outcome.request_id());
    } else {
      log::TryOrWarn([&] { requests.MarkOutcomeDelivered(node_id, outcome); },
                     "automations: доставка итогов окнам не отмечена", "node", node_id);
    }
  }
}

void Exchange::HandleSync(const Context& ctx, const std::string& node_id, const NodeSpaces& spaces,
                          const api::SyncAgentRequestsResponse& response) {
  // With spaces {"far.mac": "far"}, a request from "far.mac" acts on "far" and counts as mirrored.
  // An id that isn't listed stands for itself, so it isn't mirrored and the node has to serve it.
  const auto space_of = [&](const auto& request) {
    return FirstNonEmpty({ValueOr(spaces, request.workspace_id()), request.workspace_id()});
  };
  // A mirror's Space is on another node; a window acts in no other Space than its node's own.
  const auto mirrored = [&](const auto& request) { return space_of(request) != request.workspace_id(); };
  for (const api::AgentProposal& proposal : response.proposals()) {
    if (!seen(node_id, proposal.proposal_id())) requests_.AgentProposal(ctx, node_id, space_of(proposal), proposal);
  }
  for (const api::AgentRunRequest& request : response.run_requests()) {
    if (!seen(node_id, request.request_id())) {
      requests_.AgentRun(ctx, node_id, space_of(request), mirrored(request), request);
    }
  }
  // Reads skip `seen`, since they change nothing: a repeated request reads the run anew, and its
  // reply replaces the one that waits under the same id.
  for (const api::AgentResultRequest& request : response.result_requests()) {
    if (request.request_id().empty()) continue;
    log::TryOrWarn(
        [&] {
          // When the node doesn't serve the Space, the read still goes ahead with an empty Space
          // id, so the window gets a reply in the usual form.
          const bool served = mirrored(request) || core_.ServedBy(ctx, node_id, space_of(request));
          api::RunOutcome reply = reports_.AgentRead(served ? space_of(request) : "", request);
          (*read_replies_.Lock())[node_id][request.request_id()] = std::move(reply);
        },
        "automations: отчёт прогона для окна не прочитан", "run", request.run_id());
  }
  pruneAcks();
}

// A request that comes again has lost its answer, which is sent once more. In doubt, nothing is acted on.
bool Exchange::seen(const std::string& node_id, const std::string& request_id) {
  // Stays true if Redeliver throws, so the caller skips the request instead of risking a second
  // run or change. A request without an id ends the same way, as its answer couldn't be matched.
  bool answered = true;
  if (request_id.empty()) return answered;
  log::TryOrWarn([&] { answered = core_.store.requests.Redeliver(node_id, request_id); },
                 "automations: запрос окна не проверен на повтор", "node", node_id, "request", request_id);
  return answered;
}

void Exchange::pruneAcks() {
  const Time now = core_.clock.Now();
  if (now - pruned_at_ < kAckPruneEvery) return;
  // Set before the attempt, so a failing store is tried again in an hour and not at each sync.
  pruned_at_ = now;
  log::TryOrDebug([&] { core_.store.requests.PruneAcks(UnixMs(now - kAckKeep)); },
                  "automations: старые ответы окнам не убраны");
}

}  // namespace orvane::automations
