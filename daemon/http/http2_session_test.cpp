#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include "base/testing/testing.h"

namespace orvane::http {
namespace {

// A client that sends `streams` requests of `body_bytes` each, in memory, to a session whose handlers read nothing.
struct Flood {
  static ssize_t provide(nghttp2_session*, int32_t, uint8_t* buffer, size_t size, uint32_t* flags,
                         nghttp2_data_source* source, void* user) {
    auto& left = *static_cast<size_t*>(source->ptr);
    const size_t count = std::min(size, left);
    std::fill_n(buffer, count, 'x');
    left -= count;
    static_cast<Flood*>(user)->sent_bytes += count;
    if (left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  Flood(int streams, size_t body_bytes) : left(streams, body_bytes) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_client_new(&client, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
    const auto field = [](std::string_view name, std::string_view value) {
      const auto bytes = [](std::string_view text) {
        return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
      };
      return nghttp2_nv{bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv fields[] = {field(":method", "POST"), field(":scheme", "http"), field(":authority", "a"),
                                 field(":path", "/")};
    for (size_t& bytes : left) {
      nghttp2_data_provider provider{.source = {.ptr = &bytes}, .read_callback = provide};
      nghttp2_submit_request(client, nullptr, fields, std::size(fields), &provider, nullptr);
    }
  }
  ~Flood() { nghttp2_session_del(client); }

  // Until neither side has anything more to say.
  void Exchange(Http2Session& server) {
    for (bool quiet = false; !quiet;) {
      std::string to_server;
      const uint8_t* bytes;
      while (const ssize_t size = nghttp2_session_mem_send(client, &bytes))
        to_server.append(reinterpret_cast<const char*>(bytes), size);
      server.Receive(to_server);
      const std::string to_client = server.TakeOutput(SIZE_MAX);
      nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(to_client.data()), to_client.size());
      quiet = to_server.empty() && to_client.empty();
    }
  }

  nghttp2_session* client = nullptr;
  std::vector<size_t> left;
  size_t sent_bytes = 0;
};

// What the client sends, as it stands.
std::string sentBy(nghttp2_session* client) {
  std::string sent;
  const uint8_t* bytes;
  while (const ssize_t size = nghttp2_session_mem_send(client, &bytes))
    sent.append(reinterpret_cast<const char*>(bytes), size);
  return sent;
}

// The system stamps bytes that wait unread together with the time of the last: a request's head followed in the same
// read by anything at all, of another stream or of the connection itself (a PING, its answer to the server's settings),
// arrived no later than the first bytes may have, not when the last did.
TEST(Http2Session, GivesAHeadThatSomethingFollowedTheTimeOfTheFirstBytes) {
  const Instant first = MonotonicNow() - 10s, last = MonotonicNow();
  for (const bool followed : {false, true}) {
    Flood client(1, 10);
    std::string sent = sentBy(client.client);
    if (followed) {
      nghttp2_submit_ping(client.client, NGHTTP2_FLAG_NONE, nullptr);
      sent += sentBy(client.client);
    }
    Http2Session server;
    server.Receive(sent, last, first);
    const Http2Session::Streams opened = server.TakeOpened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->arrived, followed ? first : last) << followed;
  }
}

TEST(Http2Session, HoldsBackAClientWhoseStreamsAreLeftUnread) {
  Http2Session server;
  Flood flood(64, MiB);
  flood.Exchange(server);
  EXPECT_THAT(server.TakeOpened(), SizeIs(64));
  // What the handlers left unread, and one window more that was on its way.
  EXPECT_LE(flood.sent_bytes, 2 * Http2Session::kMaxUnreadBytes);
  EXPECT_GE(flood.sent_bytes, Http2Session::kMaxUnreadBytes);
}

TEST(Http2Session, LetsTheClientGoOnAsTheHandlersRead) {
  Http2Session server;
  Flood flood(64, MiB);
  Http2Session::Streams streams;
  char buffer[64 * KiB];
  for (bool reading = true; reading;) {
    flood.Exchange(server);
    for (auto& stream : server.TakeOpened()) streams.push_back(std::move(stream));
    reading = false;
    for (const auto& stream : streams) {
      while (server.ReadBody(*stream, buffer) > 0) reading = true;
    }
  }
  EXPECT_EQ(flood.sent_bytes, 64 * MiB);
}

}  // namespace
}  // namespace orvane::http
