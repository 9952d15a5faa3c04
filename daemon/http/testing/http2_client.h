// An HTTP/2 client for tests, over nghttp2, that sends all it was asked in one go. Like a client in a hurry, it opens
// its first streams before it has seen the server's settings, and until then believes that it may open any number.
// Later streams wait for room, as the server's settings say. For one thread.
#pragma once

#include <map>
#include <string>

#include "base/net.h"

struct nghttp2_session;

namespace orvane::http {

class Http2TestClient {
 public:
  struct Stream {
    int status = 0;  // of the answer's head; 0 until it comes
    std::string body;
    bool closed = false;
    uint32_t error = 0;  // the code that ended it: 7 is REFUSED_STREAM
  };

  explicit Http2TestClient(Socket socket);
  Http2TestClient(const Http2TestClient&) = delete;
  ~Http2TestClient();

  // A POST to `path`, sent by the next Exchange. Returns the stream's id.
  int32_t Post(const std::string& path, const std::string& content_type, const std::string& body);
  void Cancel(int32_t id);
  void Ping();

  // Sends what waits, then reads until `done()` or the connection's end. Throws when `ctx` ends first.
  void Exchange(const Context& ctx, const std::function<bool()>& done);

  const Stream& stream(int32_t id) { return streams_[id]; }
  // How many streams the server lets a client open at once, once its settings have come.
  uint32_t AnnouncedStreams() const;
  int pongs() const { return pongs_; }
  // The server has closed the connection.
  bool ended() const { return ended_; }

 private:
  struct Callbacks;

  void flush(const Context& ctx);

  Socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, std::string> bodies_;  // still to be sent
  int pongs_ = 0;
  bool ended_ = false;
};

}  // namespace orvane::http
