// The answers to what agent windows asked for, kept so that a request is acted on once and its answer is never lost.
// Part of the Store. Here the hub's own node is "local".
#pragma once

#include "automations/model.h"
#include "base/sqlite.h"

namespace orvane::automations {

struct Answer {
  std::string node_id;
  api::ProposalAck ack;
};

class RequestTable {
 public:
  explicit RequestTable(sqlite::Database& db) : db_(db) {}

  // The first answer to a request stays.
  void InsertAck(const Answer& answer, int64_t now_ms);

  // Has the answer to a request go out again. False when it was never answered.
  bool Redeliver(const std::string& node_id, const std::string& request_id);

  // Replaces the answers that still say "pending" about an automation, and has them go out again.
  void RedeliverDecision(const std::string& automation_id, api::ProposalState state, std::string_view message);

  std::vector<api::ProposalAck> Undelivered(const std::string& node_id);  // oldest first

  // An answer that has changed since it was sent stays undelivered.
  void MarkDelivered(const std::string& node_id, const api::ProposalAck& sent);

  // Of the answers recorded before that time, forgets those with nothing left to deliver.
  void PruneAcks(int64_t before_ms);

  // The undelivered outcomes of runs that the node's windows asked for, without their steps. A failure that may still
  // be retried is held back for a moment.
  std::vector<api::RunOutcome> Outcomes(const std::string& node_id, int64_t now_ms);
  void MarkOutcomeDelivered(const std::string& node_id, const api::RunOutcome& sent);

  // The windows that wait for a failed run wait for its retry instead.
  void RepointRequests(const std::string& failed_run_id, const std::string& retry_id);

  // How many runs a window has been granted, not counting those skipped before they started.
  int WindowRunsSince(const std::string& session_id, int64_t since_ms);

  // The queued and running runs that the node's windows asked for, each with only its id.
  std::vector<api::RunProgress> ActiveWindowRuns(const std::string& node_id);

 private:
  sqlite::Database& db_;
};

}  // namespace orvane::automations
