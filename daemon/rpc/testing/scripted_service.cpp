#include "rpc/testing/scripted_service.h"

namespace orvane::rpc {

api::SendInputResponse ScriptedService::SendInput(const Context&, const api::SendInputRequest& request) {
  api::SendInputResponse response;
  response.set_applied_seq(request.seq());
  return response;
}

api::RelayHttpResponse ScriptedService::RelayHttp(const Context& ctx, const api::RelayHttpRequest& request) {
  if (request.method() == "fail") throw Error(static_cast<Code>(request.port()), request.path());
  if (request.method() == "hang") {
    const Permit running = countAsRunning();
    ctx.Wait();
    throw ctx.Err();
  }
  api::RelayHttpResponse response;
  *response.mutable_headers() = request.headers();
  response.set_body(request.body());
  return response;
}

void ScriptedService::AttachSession(const Context& ctx, const api::AttachSessionRequest& request,
                                    Stream<api::OutputChunk>& out) {
  api::OutputChunk chunk;
  chunk.set_data("chunk");
  for (; chunk.offset() < request.from_offset(); chunk.set_offset(chunk.offset() + 1)) out.Send(chunk);
  if (request.session_id() == "fail") throw Error(Code::kDataLoss, "окно: 100% lost");
  if (request.session_id().empty()) return;

  const Permit running = countAsRunning();
  while (request.session_id() == "flood") {
    chunk.mutable_data()->resize(32 * KiB);
    out.Send(chunk);
  }
  ctx.Wait();
}

api::ListSessionsResponse ScriptedService::ListSessions(const Context&, const api::ListSessionsRequest&) {
  api::ListSessionsResponse response;
  api::Session& session = *response.add_sessions();
  session.set_note("a\377b");
  session.set_chat_name(CurrentCaller().user_agent);
  session.set_cwd(CurrentCaller().peer);
  return response;
}

api::KillSessionResponse ScriptedService::KillSession(const Context&, const api::KillSessionRequest&) {
  api::KillSessionResponse response;
  response.set_exit_code(running());
  return response;
}

Permit ScriptedService::countAsRunning() {
  ++running_;
  return MakePermit([this] { --running_; });
}

}  // namespace orvane::rpc
