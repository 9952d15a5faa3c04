// What a handler of HTTP requests sees, whichever version of the protocol the client speaks. A handler runs on a thread
// of its own and may block. Its context ends when the client leaves or the server gives up on it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "http/connection.h"
#include "http/headers.h"

namespace orvane::http {

class ConnectionLimits;

struct Request {
  std::string method;
  std::string path;   // as sent, escapes included; it begins with "/", but for a CONNECT's "host:port"
  std::string query;  // without the "?"
  Headers headers;    // with Host, also on HTTP/2
  std::string peer;   // "127.0.0.1:50412"
  // When its head had reached this machine (Connection::arrived): a time limit that the client sends counts from then,
  // however late the server read it and the handler starts.
  Instant arrived = MonotonicNow();
  Reader* body = nullptr;
  bool has_body = false;

  // Ends as soon as the server begins to stop, or to hand its listener over. A handler that would never finish by
  // itself heeds it too, and may tell its client why.
  Context stopping;
  const std::string* why_stopping = nullptr;  // once `stopping` has ended; null outside a server
  // Those of the server that took the request; null outside a server.
  ConnectionLimits* limits = nullptr;
  // Set on HTTP/1.1, where a client that abandons its call may only end its side of the connection: makes such a
  // half-close count as the client leaving, for a call that has no end of its own to wait for, such as a stream.
  std::function<void()> leaves_at_half_close;
  // Set on HTTP/2, where the calls of a connection run at once: for a call that is about to act on `thing`, waits until
  // no call to the same path whose request became complete before this one's on the connection may still act on that
  // (one that has not said what it acts on yet may), so that such calls take effect in the order that their requests
  // were complete. A call whose request is still coming is not waited for. The call keeps its place until its handler
  // returns. Throws when `ctx` ends first. A call that says it acts on nothing, as one that only reads, waits for none
  // and is waited for by none.
  std::function<void(const Context& ctx, std::optional<std::string> thing)> act_in_turn;
  // Set with act_in_turn, for a call that has yet to say what it acts on and finds no room for its message: asks the
  // later calls of the connection that wait for its turn, holding their messages, to give up, since they would hold
  // the room until it had acted; each is refused with resource_exhausted, having done nothing. Says whether any was
  // asked.
  std::function<bool()> make_room_in_turn;
};

// For one thread at a time, until the handler returns. A handler that throws is answered with 500 or, when the head has
// already left, cut off so that the client sees the answer as incomplete.
class ResponseWriter : public Writer {
 public:
  // Sends `bytes` at once, behind the status and the headers if those have not left yet. Empty sends only those.
  void Write(const Context& ctx, std::string_view bytes) override = 0;

  // Never waits: sends `bytes` as Write would when the connection takes them at once. Another thread may call it while
  // the handler's own waits for something other than this answer. Nothing is sent before the head has left, while
  // another write is under way or owed, under TLS or when flow control holds the stream back. After kPart the rest is
  // owed, and goes out first with the next Write, for which an empty one is enough.
  virtual Sent TryWrite(std::string_view /*bytes*/) { return Sent::kNothing; }

  // A whole answer, with its length.
  void Send(const Context& ctx, int status, std::string_view content_type, std::string_view body);
  // `text` and a line feed, as plain text.
  void SendError(const Context& ctx, int status, std::string_view text);

  // Takes the connection away from the server, with any bytes that followed the request. HTTP/1.1 only.
  virtual std::unique_ptr<Connection> Hijack();

  int status = 200;
  Headers headers;
  Headers trailers;  // sent when the handler returns, unless the answer has a Content-Length
};

using Handler = std::function<void(const Context& ctx, Request& request, ResponseWriter& response)>;

// A handler that picks another by the request's path, and answers 404 when there is none. Fill it, then share it.
class Router {
 public:
  // A path that ends in "/" also takes everything below it.
  void Add(std::string path, Handler handler);

  void operator()(const Context& ctx, Request& request, ResponseWriter& response) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace orvane::http
