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

namespace {

// Chunk `index` of the window "varied-<seed>": text, then noise, of a size that changes from one chunk to the next.
// tests/interop/rpc.test.mjs makes the same.
std::string variedChunk(uint32_t seed, uint64_t index) {
  constexpr size_t kSizes[] = {700, 1100, 5000, 33000, 1, 70000, 3000};
  std::string data(kSizes[index % std::size(kSizes)], '\0');
  uint32_t noise = seed * 65537 + static_cast<uint32_t>(index) + 1;
  for (size_t i = 0; i < data.size(); ++i) {
    if (2 * i < data.size()) {
      data[i] = static_cast<char>('a' + (i + seed) % 7);
      continue;
    }
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    data[i] = static_cast<char>(noise & 0xff);
  }
  return data;
}

}  // namespace

void ScriptedService::AttachSession(const Context& ctx, const api::AttachSessionRequest& request,
                                    Stream<api::OutputChunk>& out) {
  api::OutputChunk chunk;
  if (const std::string_view window = request.session_id(); window.starts_with("varied-")) {
    const uint32_t seed = ParseInt<uint32_t>(TrimPrefix(window, "varied-")).value_or(0);
    for (; chunk.offset() < request.from_offset(); chunk.set_offset(chunk.offset() + 1)) {
      chunk.set_data(variedChunk(seed, chunk.offset()));
      out.Send(chunk);
    }
    return;
  }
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
