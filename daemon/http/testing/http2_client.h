// An HTTP/2 client for tests, over nghttp2, that sends all it was asked in one go. Like a client in a hurry, it opens
// its first streams before it has seen the server's settings, and until then believes that it may open any number.
// Later streams wait for room, as the server's settings say. For one thread.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/net.h"
#include "http/headers.h"

struct nghttp2_session;

namespace orvane::http {

class Http2TestClient {
 public:
  struct Stream {
    int status = 0;  // of the answer's head; 0 until it comes
    Headers headers, trailers;
    std::string body;
    bool closed = false;
    uint32_t error = 0;  // the code that ended it: 7 is REFUSED_STREAM
  };

  explicit Http2TestClient(Socket socket);
  Http2TestClient(const Http2TestClient&) = delete;
  ~Http2TestClient();

  // A POST to `path`, sent by the next Exchange as far as the server lets it: a stream that the server resets leaves
  // the rest of its body unsent. Returns the stream's id.
  int32_t Post(const std::string& path, const Headers& headers, std::string body);
  int32_t Post(const std::string& path, const std::string& content_type, std::string body) {
    return Post(path, Headers{{"content-type", content_type}}, std::move(body));
  }
  // A POST whose body stays open after `body`, for Append to go on with.
  int32_t Begin(const std::string& path, const Headers& headers, std::string body);
  void Append(int32_t id, std::string_view bytes);
  // The last of such a body.
  void End(int32_t id, std::string_view bytes);
  void Cancel(int32_t id);
  void Ping();
  // Lets the server send as much as it likes, on each stream and on the connection, before it waits to be read: as a
  // client that leaves flow control to its socket does.
  void WidenWindows();

  // Sends what waits, then reads until `done()` or the connection's end. Throws when `ctx` ends first.
  void Exchange(const Context& ctx, const std::function<bool()>& done);
  // The same until stream `id` is closed or the connection ends; gives the stream.
  const Stream& Finish(const Context& ctx, int32_t id) {
    Exchange(ctx, [&] { return streams_[id].closed; });
    return streams_[id];
  }
  // Waits until the server has sent something, and reads none of it: what is sent next crosses it on the wire.
  bool AwaitInput(const Context& ctx) { return Poll(ctx, socket_.fd(), POLLIN); }
  // How many bytes the server has sent that wait unread.
  size_t Unread() const;

  const Stream& stream(int32_t id) { return streams_[id]; }
  // What stream `id` has brought since the last take: for a reader of a long stream, which would otherwise keep it all.
  std::string TakeBody(int32_t id) { return std::exchange(streams_[id].body, {}); }
  // How many streams the server lets a client open at once, once its settings have come.
  uint32_t AnnouncedStreams() const;
  int pongs() const { return pongs_; }
  // The server has closed the connection.
  bool ended() const { return ended_; }
  // The server has sent GOAWAY.
  bool went_away() const { return went_away_; }
  // The last stream that the server's last GOAWAY says that it serves.
  int32_t last_stream() const { return last_stream_; }

 private:
  struct Callbacks;
  struct Body {
    std::string bytes;
    size_t sent = 0;
    bool open = false;  // more may be appended
  };

  int32_t submit(const std::string& path, const Headers& headers, Body body);
  void flush(const Context& ctx);

  Socket socket_;
  std::string buffer_;  // what each read fills: made once, since a reader waits on every message
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, Body> bodies_;  // until sent
  int pongs_ = 0;
  bool ended_ = false;
  bool went_away_ = false;
  int32_t last_stream_ = 0;
};

// One request on a connection of its own, as a gRPC client sends it: for tests of what the server makes of such a
// request. Throws when the server closes the connection before it ends the stream.
Http2TestClient::Stream Http2Post(const Context& ctx, std::string_view address, std::string_view path,
                                  const Headers& headers, std::string body);

}  // namespace orvane::http
