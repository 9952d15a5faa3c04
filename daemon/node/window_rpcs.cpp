#include "node/window_rpcs.h"

#include "base/log.h"
#include "node/answers.h"
#include "session/resume.h"

namespace orvane::node {
namespace {

constexpr Duration kKillGrace = 5s;
constexpr Duration kKillHardWait = 2s;

session::SessPtr findTerminal(session::Manager& manager, const std::string& id) {
  session::SessPtr window = FindWindow(manager, id);
  if (session::ChatRemote::From(window)) throw WithApiCode(Error(session::ErrChatView));
  return window;
}

Error sessionFailed(const Error& cause) { return cause.Wrap("session failed").WithCode(Code::kDataLoss); }

// Lets the window's own thread send a short live chunk to the caller while the stream waits for one, sparing a thread's
// wake-up on the way of a keystroke's echo. The message is the one that the stream would send.
class SendingNow final : public session::ChunkSink {
 public:
  explicit SendingNow(rpc::Stream<api::OutputChunk>& out) : out_(out) {}

  Sent TrySend(uint64_t offset, std::string_view bytes) override {
    message_.set_offset(offset);
    message_.mutable_data()->assign(bytes);
    switch (out_.TrySend(message_)) {
      case http::Sent::kNothing:
        return Sent::kNothing;
      case http::Sent::kPart:
        return Sent::kPart;
      case http::Sent::kWhole:
        return Sent::kWhole;
    }
    return Sent::kNothing;
  }

  void Flush(const Context&) override {
    try {
      out_.Flush();
    } catch (const Error& error) {
      failed_ = error;
      throw;
    }
  }

  // What a failed Flush threw: the caller's, not the window's.
  const std::optional<Error>& failed() const { return failed_; }

 private:
  rpc::Stream<api::OutputChunk>& out_;
  api::OutputChunk message_;
  std::optional<Error> failed_;
};

std::optional<session::Chunk> nextChunk(const Context& ctx, session::ChunkStream& stream, SendingNow& sink) try {
  return stream.NextOrSend(ctx, sink);
} catch (const Error& error) {
  if (sink.failed()) throw;
  ctx.Check();
  throw error.Is(session::ErrSubscriberDropped) ? WithApiCode(error) : sessionFailed(error);
}

bool endsWithin(const Context& ctx, const session::Sess& window, Duration limit) {
  if (window.Done().Wait(ctx.WithTimeout(limit))) return true;
  ctx.Check();
  return false;
}

void fill(api::ScrollbackMatch& match, const session::SearchHit& hit) {
  match.set_offset(hit.offset);
  match.set_line(hit.line);
  match.set_text(hit.text);
  match.set_match_start(hit.match_start);
  match.set_match_end(hit.match_end);
  match.mutable_before()->Add(hit.before.begin(), hit.before.end());
  match.mutable_after()->Add(hit.after.begin(), hit.after.end());
}

}  // namespace

api::CreateSessionResponse WindowRpcs::CreateSession(const Context&, const api::CreateSessionRequest& request) {
  if (request.has_employee() && request.view() != api::WINDOW_VIEW_CHAT) {
    throw Error(Code::kInvalidArgument, "employee spawn requires WINDOW_VIEW_CHAT");
  }
  const session::SessPtr window =
      Answering([&] { return request.view() == api::WINDOW_VIEW_CHAT ? createChat(request) : createNative(request); });
  api::CreateSessionResponse response;
  *response.mutable_session() = describer_.DescribeNew(*window);
  return response;
}

session::SessPtr WindowRpcs::createChat(const api::CreateSessionRequest& request) {
  session::EmployeeSpawn employee;
  if (request.has_employee()) employee = employee_files_.PrepareEmployeeSpawn(request.employee());
  return manager_.CreateChat({.workspace_id = request.workspace_id(),
                              .chat_name = request.chat().name(),
                              .cwd = request.cwd(),
                              .argv = {request.chat().argv().begin(), request.chat().argv().end()},
                              .resume_id = request.agent_session_id(),
                              .employee = std::move(employee)});
}

session::SessPtr WindowRpcs::createNative(const api::CreateSessionRequest& request) {
  Strings argv(request.chat().argv().begin(), request.chat().argv().end());
  if (!request.agent_session_id().empty()) argv = session::ResumeArgvExplicit(argv, request.agent_session_id());
  return manager_.Create({.workspace_id = request.workspace_id(),
                          .chat_name = request.chat().name(),
                          .cwd = request.cwd(),
                          .argv = std::move(argv),
                          .size = {static_cast<uint16_t>(request.cols()), static_cast<uint16_t>(request.rows())},
                          .type = static_cast<session::WindowType>(request.type()),
                          .resume_id = request.agent_session_id()});
}

void WindowRpcs::AttachSession(const Context& ctx, const api::AttachSessionRequest& request,
                               rpc::Stream<api::OutputChunk>& out) {
  const session::SessPtr window = findTerminal(manager_, request.session_id());
  api::OutputChunk message;
  const auto send = [&](uint64_t offset, const std::string& data, bool is_replay) {
    message.set_offset(offset);
    message.set_data(data);
    message.set_is_replay(is_replay);
    out.Send(message);
  };

  uint64_t from = request.from_offset();
  if (request.snapshot()) {
    const session::ScreenSnapshot screen = Answering([&] { return window->Snapshot(ctx); });
    send(0, screen.bytes, true);
    from = screen.offset;
  }
  const auto stream = Answering([&] { return window->Attach(ctx, from); });
  SendingNow sink(out);
  while (const auto chunk = nextChunk(ctx, *stream, sink)) send(chunk->offset, *chunk->data, chunk->is_replay);
  if (const auto cause = window->ExitCause()) throw sessionFailed(*cause);
}

api::SendInputResponse WindowRpcs::SendInput(const Context& ctx, const api::SendInputRequest& request) {
  const session::SessPtr window = findTerminal(manager_, request.session_id());
  const auto write = [&] { window->WriteNumbered(ctx, request.data(), request.client_id(), request.seq()); };
  api::SendInputResponse response;
  response.set_applied_seq(
      Answering([&] { return manager_.input().Apply(ctx, *window, request.client_id(), request.seq(), write); }));
  return response;
}

api::ResizeSessionResponse WindowRpcs::ResizeSession(const Context& ctx, const api::ResizeSessionRequest& request) {
  Answering([&] { FindWindow(manager_, request.session_id())->Resize(ctx, request.cols(), request.rows()); });
  return {};
}

api::KillSessionResponse WindowRpcs::KillSession(const Context& ctx, const api::KillSessionRequest& request) {
  const session::SessPtr window = FindWindow(manager_, request.session_id());
  const int signal = request.signal() == 0 ? SIGTERM : request.signal();
  // Checked here, since a supervisor would only log it, and the window would then be killed after the grace.
  if (signal < 1 || signal >= NSIG) throw Error(Code::kInvalidArgument, "signal {}: invalid argument", signal);
  // A window that stands still for a live upgrade would not be seen to end until the next image runs: its client could
  // only be cut off, after the signal had gone. One that has ended is handed to that image as it is.
  if (manager_.input().frozen()) throw WithApiCode(Error(session::ErrHandoffInProgress));
  api::KillSessionResponse response;
  // A client closes a window that has ended by killing it: it goes now rather than half an hour after its end, and
  // the answer is the code that it ended with.
  if (!window->Running()) {
    manager_.windows().ForgetEnded(ctx, window);
    response.set_exit_code(window->ExitCode());
    return response;
  }
  window->NoteKill(fmt::format("client signal={}", signal));
  // One that ends between the look above and the signal has ended as asked.
  if (const auto error = Try([&] { window->Kill(signal); }); error && window->Running()) {
    throw WithApiCode(error->Wrap("signal {}", signal));
  }
  if (!endsWithin(ctx, *window, kKillGrace)) {
    log::Warn("окно не вышло по сигналу — SIGKILL", "session", window->ID(), "signal", signal);
    Try([&] { window->Kill(SIGKILL); });  // the wait tells whether it worked
    if (!endsWithin(ctx, *window, kKillHardWait)) {
      throw Error(Code::kDeadlineExceeded, "session {} did not exit after SIGKILL", window->ID());
    }
  }
  response.set_exit_code(window->ExitCode());
  return response;
}

api::ListSessionsResponse WindowRpcs::ListSessions(const Context&, const api::ListSessionsRequest& request) {
  api::ListSessionsResponse response;
  for (const auto& window : manager_.windows().List(request.workspace_id())) {
    *response.add_sessions() = describer_.Describe(*window);
  }
  return response;
}

api::SearchScrollbackResponse WindowRpcs::SearchScrollback(const Context& ctx,
                                                           const api::SearchScrollbackRequest& request) {
  const session::SearchOpts opts{request.query(), request.regex(),         request.case_sensitive(),
                                 request.limit(), request.context_lines(), request.before_offset()};
  const auto result = Answering([&] { return manager_.SearchScrollback(ctx, request.session_id(), opts); });
  api::SearchScrollbackResponse response;
  for (const session::SearchHit& hit : result.hits) fill(*response.add_matches(), hit);
  response.set_total_matches(result.total);
  response.set_truncated(result.truncated);
  response.set_scanned_bytes(result.scanned_bytes);
  response.set_next_before_offset(result.next_before_offset);
  return response;
}

api::SetSessionNoteResponse WindowRpcs::SetSessionNote(const Context&, const api::SetSessionNoteRequest& request) {
  const session::SessPtr window = FindWindow(manager_, request.session_id());
  Answering([&] { session::WriteNote(manager_.DataDir(), window->ID(), request.note()); });
  return {};
}

api::PrepareOpenUrlResponse WindowRpcs::PrepareOpenUrl(const Context&, const api::PrepareOpenUrlRequest&) {
  throw Error(Code::kUnimplemented, "SessionService.PrepareOpenUrl: hub only");
}

api::ForwardPortResponse WindowRpcs::ForwardPort(const Context&, const api::ForwardPortRequest&) {
  throw Error(Code::kUnimplemented, "SessionService.ForwardPort: hub only");
}

api::StopForwardPortResponse WindowRpcs::StopForwardPort(const Context&, const api::StopForwardPortRequest&) {
  throw Error(Code::kUnimplemented, "SessionService.StopForwardPort: hub only");
}

}  // namespace orvane::node
