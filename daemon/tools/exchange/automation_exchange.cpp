/*
 * Moves automation requests and their answers between the windows' folders and the messages
 * exchanged with the hub. SyncAgentRequests first writes snapshots, acks, outcomes and progress to
 * disk, then goes through the live windows and collects what has no answer yet. The files are the
 * only state: a request file means "waiting", and a status or result file beside it means
 * "answered". A collected request stays on disk and is offered again in the next exchange until
 * its answer arrives. Unreadable or invalid requests are deleted on the way.
 */
#include "tools/exchange/automation_exchange.h"

#include "base/log.h"
#include "tools/exchange/addressed.h"
#include "tools/files/message_files.h"
#include "tools/files/proposal_file.h"
#include "tools/files/run_files.h"
#include "tools/files/words.h"

namespace orvane::tools {
namespace {

constexpr size_t kMaxAckMessageBytes = 1024;

// The folder of that name when it knows the request that `answer` is for, answered or not.
std::optional<RequestFolder> folderKnowing(const Path& data_dir, const auto& answer, std::string_view name) {
  // An answer to a request that was never made here must not create files. The status counts as
  // well, since the first ack deletes the request and a second may follow, such as approved after
  // pending.
  const auto folder = FolderOf(data_dir, answer, name);
  const bool known =
      folder && (folder->Has(answer.request_id(), kRequest) || folder->Has(answer.request_id(), kStatus));
  return known ? folder : std::nullopt;
}

// A later decision comes when the request is gone, and then the earlier answer remembers its kind.
std::string proposalKind(const RequestFolder& folder, const std::string& id) {
  if (const auto proposal = folder.TryRead<ProposalFile>(id, kRequest)) return proposal->kind;
  return folder.TryRead<RequestStatus>(id, kStatus).value_or(RequestStatus()).kind;
}

// An ack does not say which sort of request it answers, so the proposals are searched first and
// then the run requests. If neither knows the id, the ack is dropped.
void applyAck(const Path& data_dir, const api::ProposalAck& ack) {
  const auto proposals = folderKnowing(data_dir, ack, kProposals);
  const auto folder = proposals ? proposals : folderKnowing(data_dir, ack, kRunRequests);
  if (!folder) return;
  const RequestStatus status{
      .id = ack.request_id(),
      .kind = proposals ? proposalKind(*proposals, ack.request_id()) : "",
      .state = AckStateName(ack.state()),
      .automation_id = ack.automation_id(),
      .message = std::string(FirstBytes(ack.message(), kMaxAckMessageBytes)),
      .run_id = ack.run_id(),
      .at_ms = NowMs(),
  };
  Deliver(ack, "ответ hub окну не записан", [&] {
    // The status is written before the request is removed. If the write fails, the request is
    // still there and is offered again; if only the removal is missed, pendingRequests finds both
    // files and finishes the job.
    folder->Write(status.id, kStatus, status);
    folder->Remove(status.id, kRequest);
  });
}

void applyOutcome(const Path& data_dir, const api::RunOutcome& outcome) {
  const auto folder = FolderOf(data_dir, outcome, outcome.read() ? kResultRequests : kRunRequests);
  const std::string& id = outcome.request_id();
  // A window that has stopped waiting for a read has deleted its request, and a result written now
  // would have no one to remove it. The outcome of a run is written even if the request file is
  // already gone.
  if (!folder || (outcome.read() && !folder->Has(id, kRequest))) return;
  folder->Remove(id, kProgress);
  Deliver(outcome, "итог прогона окну не записан",
          [&] { folder->Write(id, kResult, OutcomeFileOf(outcome, NowMs())); });
}

void applyProgress(const Path& data_dir, const api::RunProgress& progress) {
  const auto folder = folderKnowing(data_dir, progress, kRunRequests);
  // Progress after the result is stale and would bring back the file that applyOutcome removed.
  if (!progress.has_run() || !folder || folder->Has(progress.request_id(), kResult)) return;
  Deliver(progress, "прогресс прогона окну не записан", [&] { WriteProgress(*folder, progress); });
}

// Lists the requests still without a status, at most kMaxRequestsPerWindow of them. A request that
// has a status is a leftover of applyAck; it is deleted here and takes no place in the count.
Strings pendingRequests(const RequestFolder& folder) {
  Strings pending;
  for (const std::string& id : folder.List(kRequest)) {
    if (pending.size() == kMaxRequestsPerWindow) break;
    folder.Has(id, kStatus) ? folder.Remove(id, kRequest) : pending.push_back(id);
  }
  return pending;
}

// The pending requests that can be read and pass `check`, under the ids of their files. The others are deleted.
template <class Record>
std::vector<Record> takePending(const RequestFolder& folder, const LiveWindow& window, std::string_view warning,
                                bool (*check)(Record&)) {
  std::vector<Record> records;
  for (const std::string& id : pendingRequests(folder)) {
    Record record;
    const auto error = Try([&] { record = folder.Read<Record>(id, kRequest); });
    // `check` gets the record by reference and may tidy it as well as judge it, so what is
    // collected is the tidied form.
    if (error || !check(record)) {
      log::Warn(warning, "session", window.id, "id", id, "err", error ? error->message() : "");
      // Deleted, or the bad file would take up one of the window's places in each exchange. It
      // still costs a place in this one: ten pending with one bad yield nine.
      folder.Remove(id, kRequest);
      continue;
    }
    // The file's name decides, whatever id the content claims, because the hub's answer is matched
    // to files by name.
    record.id = id;
    records.push_back(std::move(record));
  }
  return records;
}

void collectProposals(const Path& data_dir, const LiveWindow& window, api::SyncAgentRequestsResponse& response) {
  // The window's identity, Space and agent come from `window`, so a file cannot speak for another
  // window.
  const RequestFolder folder(data_dir, window.id, kProposals);
  for (const auto& file : takePending(folder, window, "предложение окна отброшено: негодный файл", SanitizeProposal)) {
    api::AgentProposal& proposal = *response.add_proposals();
    file.Fill(proposal, window.workspace_id);
    proposal.set_proposal_id(file.id);
    proposal.set_session_id(window.id);
    proposal.set_chat_name(window.chat_name);
    proposal.set_window_agent(window.agent);
    proposal.set_created_at_ms(file.created_at_ms);
  }
}

void address(auto& request, const std::string& id, const LiveWindow& window) {
  request.set_request_id(id);
  request.set_session_id(window.id);
  request.set_workspace_id(window.workspace_id);
}

// Changes nothing; the parameter is not const only to fit the `check` that takePending expects.
bool namesAutomation(RunRequestFile& file) { return ValidRequestID(file.automation_id); }

void collectRunRequests(const Path& data_dir, const LiveWindow& window, api::SyncAgentRequestsResponse& response) {
  const RequestFolder folder(data_dir, window.id, kRunRequests);
  for (const auto& file : takePending(folder, window, "запрос запуска окна отброшен: негодный файл", namesAutomation)) {
    api::AgentRunRequest& request = *response.add_run_requests();
    address(request, file.id, window);
    request.set_automation_id(file.automation_id);
    request.mutable_inputs()->insert(file.inputs.begin(), file.inputs.end());
  }
}

// Does not use takePending, because here "answered" means a result file and not a status. Answered
// requests are passed over and left on disk.
void collectResultRequests(const Path& data_dir, const LiveWindow& window, api::SyncAgentRequestsResponse& response) {
  const RequestFolder folder(data_dir, window.id, kResultRequests);
  size_t taken = 0;
  for (const std::string& id : folder.List(kRequest)) {
    if (folder.Has(id, kResult)) continue;  // the window deletes both files
    const auto file = folder.TryRead<ResultRequestFile>(id, kRequest);
    if (!file || !ValidRequestID(file->run_id)) {
      folder.Remove(id, kRequest);
      continue;
    }
    api::AgentResultRequest& request = *response.add_result_requests();
    address(request, id, window);
    request.set_run_id(file->run_id);
    // Counts only what was added, so answered and invalid files do not use up the limit.
    if (++taken == kMaxRequestsPerWindow) break;
  }
}

}  // namespace

api::SyncAgentRequestsResponse SyncAgentRequests(const Path& data_dir, const LiveWindows& windows,
                                                 const std::function<bool(const std::string&)>& knows_space,
                                                 const api::SyncAgentRequestsRequest& request) {
  // Before the answers, so that a window that has read one finds the snapshot that goes with it.
  for (const auto& snapshot : request.snapshots()) {
    // Snapshots for Spaces that `knows_space` does not accept are skipped before anything is
    // written.
    if (knows_space(snapshot.workspace_id())) WriteSnapshot(data_dir, snapshot);
  }
  // Outcomes go before progress: if one exchange carries both for a run, the result is already
  // there and applyProgress drops the stale progress.
  for (const auto& ack : request.acks()) applyAck(data_dir, ack);
  for (const auto& outcome : request.outcomes()) applyOutcome(data_dir, outcome);
  for (const auto& progress : request.progress()) applyProgress(data_dir, progress);

  api::SyncAgentRequestsResponse response;
  for (const LiveWindow& window : windows) {
    collectProposals(data_dir, window, response);
    collectRunRequests(data_dir, window, response);
    collectResultRequests(data_dir, window, response);
  }
  return response;
}

}  // namespace orvane::tools
