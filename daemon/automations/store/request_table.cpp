/*
 * Keeps a row for each answered request and tracks two deliveries on it: the answer itself in
 * `delivered` and, when the request was granted a run, that run's outcome in `outcome_delivered`.
 * A caller reads what is unsent, sends it, and marks it under a condition that repeats what was
 * sent, so a change in between leaves the row unsent. The same rows are the record from which a
 * window's runs are counted.
 */
#include "automations/store/request_table.h"

#include "automations/store/columns.h"

namespace orvane::automations {
namespace {

constexpr Duration kRetrySettle = 10s;

const Columns& ackColumns() {
  // `delivered` is not listed, so a new row takes the schema's default 0 and counts as unsent.
  static const Columns list(api::ProposalAck::descriptor(),
                            {"request_id", "session_id", "state", "automation_id", "message", "run_id"},
                            {"node_id", "created_at_ms"});
  return list;
}

const Columns& outcomeColumns() {
  // For reading only, as it holds expressions over the joins in Outcomes(). A run whose row is
  // gone is reported in state 6 with a fixed reason. An empty output gives way to result_text, so
  // '' and 'done' yield 'done'.
  static const Columns list(api::RunOutcome::descriptor(),
                            {"request_id",
                             "session_id",
                             "run_id",
                             {"COALESCE(run.state, 6)", "state"},
                             {"COALESCE(NULLIF(run.output, ''), run.result_text)", "output"},
                             "pr_url",
                             {"COALESCE(run.reason, 'the automation was deleted')", "reason"},
                             {"COALESCE(run.automation_id, request.automation_id)", "automation_id"},
                             {"automation.name", "automation_name"},
                             "finished_at_ms",
                             "error_kind",
                             "branch",
                             {"run_trigger", "trigger"}});
  return list;
}

}  // namespace

void RequestTable::InsertAck(const Answer& answer, int64_t now_ms) {
  // The table's key is (node_id, request_id), so a repeated request conflicts and leaves the
  // stored row as it is.
  db_.Exec(ackColumns().InsertInto("agent_requests") + " ON CONFLICT DO NOTHING", ackColumns().Of(answer.ack),
           answer.node_id, now_ms);
}

bool RequestTable::Redeliver(const std::string& node_id, const std::string& request_id) {
  return db_.Exec("UPDATE agent_requests SET delivered = 0 WHERE node_id = ? AND request_id = ?", node_id, request_id);
}

void RequestTable::RedeliverDecision(const std::string& automation_id, api::ProposalState state,
                                     std::string_view message) {
  db_.Exec(
      "UPDATE agent_requests SET state = ?, message = ?, delivered = 0 "
      "WHERE automation_id = ? AND run_id = '' AND state = 1",
      state, message, automation_id);
}

std::vector<api::ProposalAck> RequestTable::Undelivered(const std::string& node_id) {
  const auto read = [](const sqlite::Row& row) {
    api::ProposalAck ack;
    ackColumns().Read(row, ack);
    return ack;
  };
  return db_.QueryAll(
      read,
      fmt::format("SELECT {} FROM agent_requests WHERE node_id = ? AND delivered = 0 ORDER BY created_at_ms, rowid",
                  ackColumns().names()),
      node_id);
}

void RequestTable::MarkDelivered(const std::string& node_id, const api::ProposalAck& sent) {
  // If state 1 was sent and RedeliverDecision() has since stored another, no row matches and
  // `delivered` stays 0.
  db_.Exec("UPDATE agent_requests SET delivered = 1 WHERE node_id = ? AND request_id = ? AND state = ?", node_id,
           sent.request_id(), sent.state());
}

void RequestTable::PruneAcks(int64_t before_ms) {
  // A row with a run must stay until its outcome is out, as Outcomes() reads from it. Once pruned,
  // a row no longer stops a repeat in InsertAck(), nor does it count in WindowRunsSince().
  db_.Exec(
      "DELETE FROM agent_requests WHERE delivered = 1 AND created_at_ms < ? AND (run_id = '' OR outcome_delivered = 1)",
      before_ms);
}

std::vector<api::RunOutcome> RequestTable::Outcomes(const std::string& node_id, int64_t now_ms) {
  const auto read = [](const sqlite::Row& row) {
    api::RunOutcome outcome;
    outcomeColumns().Read(row, outcome);
    return outcome;
  };
  // A state 4 failure of the two named kinds waits for kRetrySettle: at 50000, one that finished
  // at 45000 is held and one at 40000 goes out. Meanwhile RepointRequests() can move the request
  // to the retry. A run that no longer exists is reported at once.
  const std::string query = fmt::format(R"(
    SELECT {} FROM agent_requests request
    LEFT JOIN runs run ON run.id = request.run_id
    LEFT JOIN automations automation ON automation.id = run.automation_id
    WHERE request.node_id = ? AND run_id != '' AND outcome_delivered = 0 AND (run.id IS NULL OR (
      run.state IN (3, 4, 5, 6) AND
      NOT (run.state = 4 AND error_kind IN (?, ?) AND run_trigger != 4 AND finished_at_ms > ?))))",
                                        outcomeColumns().names());
  return db_.QueryAll(read, query, node_id, kErrorInfra, kErrorQuota, now_ms - Milliseconds(kRetrySettle));
}

void RequestTable::MarkOutcomeDelivered(const std::string& node_id, const api::RunOutcome& sent) {
  // When the request was repointed to a retry after the read, run_id no longer matches, and the
  // retry's outcome is still sent.
  db_.Exec("UPDATE agent_requests SET outcome_delivered = 1 WHERE node_id = ? AND request_id = ? AND run_id = ?",
           node_id, sent.request_id(), sent.run_id());
}

void RequestTable::RepointRequests(const std::string& failed_run_id, const std::string& retry_id) {
  // A window that already got the failure keeps it.
  db_.Exec("UPDATE agent_requests SET run_id = ? WHERE run_id = ? AND outcome_delivered = 0", retry_id, failed_run_id);
}

int RequestTable::WindowRunsSince(const std::string& session_id, int64_t since_ms) {
  // A deleted run still counts, and so does a state 5 run that had started. A retry adds nothing,
  // as it takes over the request's row.
  return *db_.QueryValue<int>(R"(
    SELECT COUNT(*) FROM agent_requests request
    LEFT JOIN runs run ON run.id = request.run_id
    WHERE session_id = ? AND run_id != '' AND request.created_at_ms >= ?
      AND (run.id IS NULL OR run.state != 5 OR run.started_at_ms > 0))",
                              session_id, since_ms);
}

std::vector<api::RunProgress> RequestTable::ActiveWindowRuns(const std::string& node_id) {
  const auto read = [](const sqlite::Row& row) {
    api::RunProgress progress;
    row.Scan(*progress.mutable_request_id(), *progress.mutable_session_id(), *progress.mutable_automation_name(),
             *progress.mutable_run()->mutable_id());
    return progress;
  };
  // The inner join drops requests whose run is gone, while a run whose automation was deleted is
  // still listed. The column order must match the Scan above.
  return db_.QueryAll(read, R"(
    SELECT request_id, session_id, automation.name, run.id FROM agent_requests request
    JOIN runs run ON run.id = request.run_id
    LEFT JOIN automations automation ON automation.id = run.automation_id
    WHERE request.node_id = ? AND run.state IN (1, 2))",
                      node_id);
}

}  // namespace orvane::automations
