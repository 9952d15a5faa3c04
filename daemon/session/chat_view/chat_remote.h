// The daemon's handle on a window in chat view, which a `chat-supervise` process owns. One thread keeps its status
// fresh. Its output is the chat log, in chunks of whole lines.
#pragma once

#include <atomic>

#include "chat/client.h"
#include "chat/files.h"
#include "session/sess.h"

namespace orvane::session {

class ChatRemote : public Sess, public std::enable_shared_from_this<ChatRemote> {
 public:
  // Connects to a supervisor that runs already.
  explicit ChatRemote(const chat::Meta& meta);

  // The window as a chat; null for one in a terminal.
  static const ChatRemote* From(const Sess& window) { return dynamic_cast<const ChatRemote*>(&window); }
  static std::shared_ptr<ChatRemote> From(const SessPtr& window) {
    return std::dynamic_pointer_cast<ChatRemote>(window);
  }

  std::string Attention() const { return status_.Lock()->attention; }  // "idle", "working" or "waiting"
  chat::Config Config() const { return status_.Lock()->config; }
  Path LogPath() const { return status_.Lock()->log_path; }
  pid_t Pid() const { return supervisor_pid_; }

  // Returns the client's last applied number; 0 without a client or a number.
  uint64_t SendChat(const Context& ctx, const std::string& text, const Strings& attachments = {},
                    const std::string& client_id = "", uint64_t seq = 0);
  void RespondPermission(const Context& ctx, const std::string& request_id, const std::string& option_id);
  void AnswerQuestions(const Context& ctx, const std::string& request_id, const chat::Answers& answers);
  void CancelTurn(const Context& ctx) { call(ctx, {"cancel"}); }

  // Throws chat::ErrConfigUnsupported or chat::ErrConfigInvalidValue, among others.
  void SetConfigOption(const Context& ctx, const std::string& id, const std::string& value);

  int ExitCode() const override { return status_.Lock()->exit_code; }
  uint64_t Size() const override { return std::max<int64_t>(status_.Lock()->log_size, 0); }
  std::string CurrentDir() const override { return Cwd(); }
  std::string LastCommand() const override { return ""; }
  std::string AgentSessionID() const override { return status_.Lock()->agent_session_id; }
  pid_t RootPid() const override { return 0; }

  // Counts only until the supervisor names one.
  void SetAgentSessionID(const std::string& id) override;

  // `from` must be a line boundary (ErrInvalidOffset); a missing log is ENOENT. Works after the window's end too.
  std::unique_ptr<ChunkStream> Attach(const Context& ctx, uint64_t from) override;
  // The same, telling `holding` what the stream holds of lines that it is still reading (see chat::Attachment).
  std::unique_ptr<ChunkStream> Attach(const Context& ctx, uint64_t from, std::function<void(size_t)> holding);

  ScreenSnapshot Snapshot(const Context&) override { throw Error(ErrChatView); }
  void Write(const Context&, std::string_view) override { throw Error(ErrChatView); }
  void Resize(const Context&, uint16_t, uint16_t) override {}
  void Kill(int signal) override;
  bool Close() override;

  // Once the chat has ended, lets its supervisor go before the socket's grace is out, and waits for it to, within
  // `ctx`.
  void LetSupervisorGo(const Context& ctx);

 private:
  class Follower;

  chat::Response call(const Context& ctx, const chat::Request& request);
  chat::Response callAlone(const Context& ctx, const chat::Request& request, Duration limit);
  chat::Response reporting(const Context& ctx, const std::function<chat::Response()>& exchange);
  void poll(const Context& ctx);
  void refresh(const Context& ctx);
  void apply(chat::Status status);
  void markLost();
  bool supervisorGone() const;

  const Path socket_;
  const pid_t supervisor_pid_;
  chat::Client client_;
  Guarded<chat::Status> status_;
  std::atomic<bool> exit_expected_ = false;
  Wakeup poll_now_;
  Latch closed_;
  TaskGroup poller_;
};

}  // namespace orvane::session
