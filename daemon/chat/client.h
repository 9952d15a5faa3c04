// The daemon's side of a chat supervisor's socket.
#pragma once

#include "base/net.h"
#include "chat/control.h"
#include "chat/log.h"

namespace orvane::chat {

// Thread-safe. A refusal throws "chat <op>: <the supervisor's words>".
class Client {
 public:
  // Throws when nobody listens there.
  explicit Client(Path socket);

  // On the shared connection, one at a time, and within 5 s unless `ctx` has a deadline. A connection that has gone
  // stale since the last call is dialled again.
  Response Call(const Context& ctx, const Request& request);

  // On a connection of its own, so that a slow agent holds nobody else up, within `limit` unless `ctx` ends sooner: for
  // a call that may wait for the agent.
  Response CallAlone(const Context& ctx, const Request& request, Duration limit) const;

  // The same. Throws ErrConfigUnsupported or ErrConfigInvalidValue, among others.
  void SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) const;

  // Closes the shared connection, until the next call.
  void Disconnect();

 private:
  const Path socket_;
  Semaphore turn_;  // guards `shared_`
  Socket shared_;
};

// A log's lines as its supervisor sends them. For one thread.
class Attachment {
 public:
  // Throws ErrDial when the supervisor cannot be reached, ErrInvalidOffset, or ENOENT for a missing log.
  Attachment(const Context& ctx, const Path& socket, uint64_t from);
  Attachment(const Attachment&) = delete;

  // Whole lines: those that have come, but none after the end of the replay, nor after one that makes the chunk long,
  // so that a long line is the last of its chunk. Nothing when the supervisor has ended the stream or gone, or `ctx`
  // ended. `holding`, when given, is told what the lines being read hold before they take more room, and may throw to
  // stop the read.
  std::optional<Chunk> Next(const Context& ctx, const std::function<void(size_t)>& holding = {});

 private:
  Socket socket_;
  std::string ahead_;  // read beyond the lines handed out: less than a read's worth
  uint64_t position_, replay_end_ = 0;
};

}  // namespace orvane::chat
