// The server's side of one HTTP/2 connection, as a state machine: bytes in, bytes out, no I/O and no waiting. Not
// thread-safe: it and its streams are guarded together by their connection's lock.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "base/io.h"
#include "base/sync.h"
#include "http/headers.h"

struct nghttp2_session;

namespace orvane::http {

// Bytes on their way between a handler and the connection.
class ByteQueue {
 public:
  void Push(std::string_view bytes);
  size_t Pop(std::span<char> buffer);
  size_t size() const { return bytes_.size() - taken_; }

  bool ended = false;  // nothing more will be pushed

 private:
  std::string bytes_;
  size_t taken_ = 0;
};

struct Http2Stream {
  int32_t id = 0;
  std::string method, target;
  Headers headers, trailers;  // of the request, and of the answer
  size_t header_bytes = 0;
  Instant arrived;  // when the request's head was complete, which may be long before its handler's thread starts
  ByteQueue request_body, response_body;
  bool closed = false;
  // Its handler has returned, or never ran: what is left of the stream waits for the client alone.
  bool handled = false;
  bool handling = false;  // counted in Http2Session::handling()
  Condition changed;      // any of the above
  Latch gone;             // for the owner to set once it has let go of the lock
};

class Http2Session {
 public:
  // Announced to the client, which may open no more at once, unless the session is told otherwise: the least that the
  // protocol advises a server to allow. Each runs a handler on a thread of its own. A client that opens more before it
  // has seen the number has the rest refused, and may send them again.
  static constexpr uint32_t kMaxStreams = 100;
  // What the streams of one connection may hold unread before its client must wait: a handler that is slow to read
  // holds up no other until then.
  static constexpr size_t kMaxUnreadBytes = 16 * MiB;

  using Streams = std::vector<std::shared_ptr<Http2Stream>>;

  explicit Http2Session(uint32_t max_streams = kMaxStreams);
  Http2Session(const Http2Session&) = delete;
  ~Http2Session();

  // Bytes that reached this machine by `arrived`, and not before `first_arrived`: when the heads that they complete
  // arrived, but for a head behind which something of another stream came, which arrived before that, so no later
  // than `first_arrived` as far as can be told. Throws when the connection is beyond repair.
  void Receive(std::string_view bytes, Instant arrived = MonotonicNow()) { Receive(bytes, arrived, arrived); }
  void Receive(std::string_view bytes, Instant arrived, Instant first_arrived);
  // About `max_bytes` of what is to be sent; empty when nothing is.
  std::string TakeOutput(size_t max_bytes);

  // Since the last call: the streams whose request head is complete, those whose request is complete (the client
  // ended its side), in the order that they were, and those that ended.
  Streams TakeOpened() { return std::exchange(opened_, {}); }
  Streams TakeCompleted() { return std::exchange(completed_, {}); }
  Streams TakeClosed() { return std::exchange(closed_, {}); }

  // Takes from the request's body and lets the client send that much more.
  size_t ReadBody(Http2Stream& stream, std::span<char> buffer);
  // The body is whatever passes through `response_body`.
  void Respond(Http2Stream& stream, int status, const Headers& headers);
  void ResponseBodyChanged(Http2Stream& stream);
  // How many bytes of body `stream` may send now, as its window and the connection's allow.
  size_t SendWindow(const Http2Stream& stream) const;
  // Also Handled.
  void Refuse(Http2Stream& stream);
  // The stream's handler has returned: its answer is all in response_body, or it was broken off.
  void Handled(Http2Stream& stream);
  // Its handler waits for the client to take the answer, and the client has taken next to none of it for a while; or it
  // has taken some again.
  void Stalled(Http2Stream& stream, bool stalled);
  void Abort(Http2Stream& stream);
  // Gives up on a request whose body does not come.
  void Cancel(Http2Stream& stream);

  // Before closing a connection whose client may not be reading: a PING, whose answer says that it has read what came
  // before. A client that reads nothing while it has no call under way, as some do, or only now and then, finds a
  // notice of shutdown only as it sends its next request, and may fail that request when it reads the notice first.
  void Probe();
  size_t probes_answered() const { return probes_answered_; }
  // The first step of closing: a GOAWAY that still takes every stream, so that the client opens no more, and a PING,
  // whose answer says that whatever the client sent before it has come.
  void NoticeShutdown();
  // The answer to that PING has come.
  bool notice_answered() const { return notice_answered_; }
  // The client has answered something that it was sent, our settings or a PING, and so reads, if only now and then.
  bool has_read() const { return has_read_; }
  // Lets the streams that have come finish and accepts no more.
  void GoAway();
  // The client will send nothing more, as when it has shut down its side of the connection: GoAway, and the streams
  // whose requests are not whole are given up.
  void InputEnded();

  bool idle() const { return streams_.empty(); }
  // Open streams whose handlers have yet to return, those that only wait for a client that takes next to none of their
  // answers aside. Without any, the connection does no work of the server's: a client that takes nothing of the answers
  // holds it with nothing but its window.
  size_t handling() const { return handling_; }
  // All that the client has sent.
  uint64_t received() const { return received_bytes_; }
  size_t open_streams() const { return streams_.size(); }
  bool finished() const;

 private:
  struct Callbacks;

  // Lets the client send again what it has sent, once what waits for the handlers is within kMaxUnreadBytes.
  void settle();
  void count(Http2Stream& stream, bool handling);

  nghttp2_session* session_ = nullptr;
  uint64_t received_bytes_ = 0;
  size_t unread_bytes_ = 0;  // in the request bodies of the open streams
  size_t owed_bytes_ = 0;    // received and not yet given back to the connection's window
  size_t handling_ = 0;
  bool notice_answered_ = false;
  bool has_read_ = false;
  size_t probes_answered_ = 0;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // with a complete head
  std::shared_ptr<Http2Stream> arriving_;                    // heads never interleave
  Instant receiving_arrived_, receiving_first_arrived_;      // of the bytes that Receive is given
  std::vector<Http2Stream*> received_heads_;                 // completed by them, in order
  Streams opened_, completed_, closed_;
};

}  // namespace orvane::http
