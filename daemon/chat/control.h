// What the daemon and a chat supervisor say on the window's socket: one JSON request, then one line of response. After
// the response to "attach" the connection carries the log's bytes.
#pragma once

#include "chat/transport.h"

namespace orvane::chat {

// What one message may hold, its text and the paths of its attachments, counted as the user wrote them: as much as the
// longest line that an agent's transport takes.
inline constexpr size_t kMaxMessageBytes = 16 * MiB;

// What one request may take on the wire: a message of the largest size even when every byte of it is written as a
// six-byte escape, and room for the other fields.
inline constexpr size_t kMaxRequestBytes = 6 * kMaxMessageBytes + 64 * KiB;

inline constexpr Sentinel ErrRequestTooLarge{"request too large"};

// The refusal of a request beyond kMaxRequestBytes: by the client before it writes one, by the supervisor in its answer
// before it closes the connection.
Error RequestTooLarge();

// The refusal of a message beyond kMaxMessageBytes, with InvalidArgument: by the client before it writes one, and by
// the supervisor, which any local process may reach.
Error MessageTooLarge(size_t bytes);

struct Request {
  std::string op;  // "status", "send", "cancel", "config", "permission", "kill" or "attach"

  // send. A `seq` that is not above its client's last one is not applied again.
  std::string text;
  Strings attachments;
  std::string client_id;
  uint64_t seq = 0;

  std::string request_id, option_id;  // permission, with either an option or `answers`
  int signal = 0;                     // kill; SIGTERM by default
  int64_t from = 0;                   // attach
  std::string config_id, value;       // config
  Answers answers;

  // What kMaxMessageBytes bounds.
  size_t MessageBytes() const;

  void Fields(json::Fields& field);
};

struct Status {
  std::string state = "running";  // or "exited"
  int exit_code = 0;
  std::string agent_session_id;
  std::string attention;  // "idle", "working" or "waiting"
  Path log_path;
  int64_t log_size = 0;
  int pid = 0;  // the agent's
  Config config;

  bool exited() const { return state == "exited"; }
  void Fields(json::Fields& field);
};

struct Response {
  bool ok = false;
  std::string error;
  int code = 0;  // the API code of the error, when it has one
  uint64_t applied_seq = 0;
  std::optional<Status> status;

  void Fields(json::Fields& field);
};

}  // namespace orvane::chat
