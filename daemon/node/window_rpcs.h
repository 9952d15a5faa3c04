// The local node's windows: creating, attaching, typing, ending, listing and searching.
#pragma once

#include "korvel/v0/session.rpc.h"
#include "node/describer.h"
#include "node/employee_files.h"

namespace orvane::node {

class WindowRpcs : public virtual rpc::SessionService {
 public:
  WindowRpcs(session::Manager& manager, Describer& describer, EmployeeFiles& employee_files)
      : manager_(manager), describer_(describer), employee_files_(employee_files) {}

  api::CreateSessionResponse CreateSession(const Context&, const api::CreateSessionRequest&) override;
  void AttachSession(const Context&, const api::AttachSessionRequest&, rpc::Stream<api::OutputChunk>&) override;
  api::SendInputResponse SendInput(const Context&, const api::SendInputRequest&) override;
  api::ResizeSessionResponse ResizeSession(const Context&, const api::ResizeSessionRequest&) override;
  api::KillSessionResponse KillSession(const Context&, const api::KillSessionRequest&) override;
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest&) override;
  api::SearchScrollbackResponse SearchScrollback(const Context&, const api::SearchScrollbackRequest&) override;
  api::SetSessionNoteResponse SetSessionNote(const Context&, const api::SetSessionNoteRequest&) override;

  // Only the hub serves these.
  api::PrepareOpenUrlResponse PrepareOpenUrl(const Context&, const api::PrepareOpenUrlRequest&) override;
  api::ForwardPortResponse ForwardPort(const Context&, const api::ForwardPortRequest&) override;
  api::StopForwardPortResponse StopForwardPort(const Context&, const api::StopForwardPortRequest&) override;

 private:
  session::SessPtr createChat(const api::CreateSessionRequest& request);
  session::SessPtr createNative(const api::CreateSessionRequest& request);

  session::Manager& manager_;
  Describer& describer_;
  EmployeeFiles& employee_files_;
};

}  // namespace orvane::node
