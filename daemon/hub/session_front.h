// The hub's SessionService: each request goes to the node of its window.
#pragma once

#include "hub/bridges/bridges.h"

namespace orvane::hub {

class SessionFront : public virtual rpc::SessionService {
 public:
  SessionFront(Core& core, Bridges& bridges) : core_(core), bridges_(bridges) {}

  api::CreateSessionResponse CreateSession(const Context&, const api::CreateSessionRequest&) override;
  void AttachSession(const Context&, const api::AttachSessionRequest&, rpc::Stream<api::OutputChunk>&) override;
  api::SendInputResponse SendInput(const Context&, const api::SendInputRequest&) override;
  api::ResizeSessionResponse ResizeSession(const Context&, const api::ResizeSessionRequest&) override;
  api::KillSessionResponse KillSession(const Context&, const api::KillSessionRequest&) override;
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest&) override;
  api::SearchScrollbackResponse SearchScrollback(const Context&, const api::SearchScrollbackRequest&) override;
  api::SetSessionNoteResponse SetSessionNote(const Context&, const api::SetSessionNoteRequest&) override;

  void AttachChat(const Context&, const api::AttachChatRequest&, rpc::Stream<api::ChatEvent>&) override;
  api::SendChatMessageResponse SendChatMessage(const Context&, const api::SendChatMessageRequest&) override;
  api::RespondChatPermissionResponse RespondChatPermission(const Context&,
                                                           const api::RespondChatPermissionRequest&) override;
  api::CancelChatTurnResponse CancelChatTurn(const Context&, const api::CancelChatTurnRequest&) override;
  api::SetChatConfigOptionResponse SetChatConfigOption(const Context&, const api::SetChatConfigOptionRequest&) override;

  api::PrepareOpenUrlResponse PrepareOpenUrl(const Context&, const api::PrepareOpenUrlRequest&) override;
  api::StageFilesResponse StageFiles(const Context&, const api::StageFilesRequest&) override;
  api::ForwardPortResponse ForwardPort(const Context&, const api::ForwardPortRequest&) override;
  api::StopForwardPortResponse StopForwardPort(const Context&, const api::StopForwardPortRequest&) override;

  // Only nodes serve these, and only to the hub.
  api::RelayHttpResponse RelayHttp(const Context&, const api::RelayHttpRequest&) override;
  api::ReadChatLogResponse ReadChatLog(const Context&, const api::ReadChatLogRequest&) override;
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context&, const api::SyncEmployeeMemoryRequest&) override;
  api::SyncTeamRequestsResponse SyncTeamRequests(const Context&, const api::SyncTeamRequestsRequest&) override;

 private:
  Route use(const Context& ctx, const std::string& session_id);
  api::ListSessionsResponse listOfSpace(const Context& ctx, const api::ListSessionsRequest& request);
  api::ListSessionsResponse listAll(const Context& ctx);

  Core& core_;
  Bridges& bridges_;
};

}  // namespace orvane::hub
