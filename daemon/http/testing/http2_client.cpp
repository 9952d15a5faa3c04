/*
 * Drives an nghttp2 client session that never touches the socket itself: Post, Append, Cancel and
 * the like only queue work, and nothing goes out until Exchange flushes it. Exchange then feeds
 * what it reads back to the session, which runs the static callbacks inside that call, on the same
 * thread. Answers gather in streams_ and bodies still to be sent wait in bodies_, both under the
 * stream's id. The session keeps a pointer to its client, which must therefore stay where it is.
 */
#include "http/testing/http2_client.h"

#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>

#include "base/text.h"

namespace orvane::http {
namespace {

constexpr size_t kReadBytes = 64 * KiB;

// nghttp2 asks for mutable pointers but does not write through them. Without its NO_COPY flags it
// copies name and value, so both need to live only until nghttp2_submit_request returns.
nghttp2_nv fieldOf(std::string_view name, std::string_view value) {
  const auto bytes = [](std::string_view text) { return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())); };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2TestClient::Callbacks {
  static Http2TestClient& self(void* user) { return *static_cast<Http2TestClient*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_size,
                      const uint8_t* value, size_t value_size, uint8_t, void* user) {
    Stream& stream = self(user).streams_[frame->hd.stream_id];
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    const std::string_view text(reinterpret_cast<const char*>(value), value_size);
    // The first block of an answer has the category NGHTTP2_HCAT_RESPONSE, so its fields go to
    // `headers`; those of a later block, with the status already set, go to `trailers`. A status
    // that does not parse leaves 0.
    if (key == ":status") {
      stream.status = ParseInt<int>(text).value_or(0);
    } else {
      (stream.status != 0 && frame->headers.cat == NGHTTP2_HCAT_HEADERS ? stream.trailers : stream.headers)
          .Add(key, text);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* bytes, size_t size, void* user) {
    self(user).streams_[id].body.append(reinterpret_cast<const char*>(bytes), size);
    return 0;
  }

  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only acknowledgements count. The server's own pings are answered by nghttp2, with a frame
    // that the next flush sends.
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self(user).pongs_;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user).went_away_ = true;
      self(user).last_stream_ = frame->goaway.last_stream_id;
    }
    return 0;
  }

  static int onStreamClosed(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    Stream& stream = self(user).streams_[id];
    stream.closed = true;
    stream.error = error;
    return 0;
  }

  // Runs inside nghttp2_session_mem_send when flow control has room for DATA. A closed body of
  // 100000 bytes, asked for 16384 at a time, goes as six full pieces (98304) and a last one of
  // 1696 that carries the EOF flag.
  static ssize_t provideBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t size, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
    Body& body = self(user).bodies_[id];
    const size_t count = body.bytes.copy(reinterpret_cast<char*>(buffer), size, body.sent);
    body.sent += count;
    const bool open = body.open;  // the body goes once it is all sent
    if (body.sent == body.bytes.size() && !open) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      self(user).bodies_.erase(id);
    }
    // A deferred stream is not asked again until Append resumes it. A closed body with nothing
    // left gives 0 with EOF set, which ends the stream with an empty DATA frame.
    return count > 0 || !open ? static_cast<ssize_t>(count) : ssize_t{NGHTTP2_ERR_DEFERRED};
  }
};

Http2TestClient::Http2TestClient(Socket socket) : socket_(std::move(socket)), buffer_(kReadBytes, '\0') {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_option_new(&options);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClosed);
  // Until the server's SETTINGS come, nghttp2 would hold streams back at a limit of its own.
  nghttp2_option_set_peer_max_concurrent_streams(options, UINT32_MAX);
  const int failed = nghttp2_session_client_new2(&session_, callbacks, this, options);
  // The session has its own copies by now. Both are freed before the throw, as no destructor runs
  // for a constructor that throws.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(options);
  if (failed) throw std::bad_alloc();
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2TestClient::~Http2TestClient() { nghttp2_session_del(session_); }

void Http2TestClient::WidenWindows() {
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  // The setting above governs streams alone; the connection, addressed as stream 0, has a window
  // of its own. Each grows from the default 65535 bytes to 2147483647.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE);
}

int32_t Http2TestClient::Post(const std::string& path, const Headers& headers, std::string body) {
  return submit(path, headers, {std::move(body)});
}

int32_t Http2TestClient::Begin(const std::string& path, const Headers& headers, std::string body) {
  return submit(path, headers, {std::move(body), 0, true});
}

void Http2TestClient::Append(int32_t id, std::string_view bytes) {
  // Throws std::out_of_range once provideBody has handed over the end of a closed body and erased
  // it.
  bodies_.at(id).bytes += bytes;
  nghttp2_session_resume_data(session_, id);
}

void Http2TestClient::End(int32_t id, std::string_view bytes) {
  Append(id, bytes);
  // Still in time after the resume in Append: provideBody runs at the next flush and sees the last
  // bytes and the closed state together.
  bodies_.at(id).open = false;
}

int32_t Http2TestClient::submit(const std::string& path, const Headers& headers, Body body) {
  std::vector<nghttp2_nv> fields = {fieldOf(":method", "POST"), fieldOf(":scheme", "http"),
                                    fieldOf(":authority", "127.0.0.1"), fieldOf(":path", path)};
  for (const auto& [name, value] : headers) fields.push_back(fieldOf(name, value));
  const nghttp2_data_provider provider{.read_callback = Callbacks::provideBody};
  const int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (id < 0) throw Error("http2: {}", nghttp2_strerror(id));
  // Stored once the id is known, and early enough, since nghttp2 asks for no body before the next
  // flush.
  bodies_[id] = std::move(body);
  streams_[id];
  return id;
}

void Http2TestClient::Cancel(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

void Http2TestClient::Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

uint32_t Http2TestClient::AnnouncedStreams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

size_t Http2TestClient::Unread() const {
  int waiting = 0;
  return ::ioctl(socket_.fd(), FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
}

void Http2TestClient::Exchange(const Context& ctx, const std::function<bool()>& done) {
  while (!ended_) {
    // Comes first in each round because reading makes the session queue frames of its own, such as
    // acknowledgements and window updates. Being ahead of done(), it also sends what is queued
    // when the condition already holds.
    flush(ctx);
    if (done()) return;
    size_t count = 0;
    // A read that fails while `ctx` still runs leaves `count` at 0 and so passes for the
    // connection's end.
    if (Try([&] { count = socket_.Read(ctx, buffer_); })) ctx.Check();
    if (count == 0) {
      ended_ = true;
      return;
    }
    const ssize_t taken = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer_.data()), count);
    if (taken < 0) throw Error("http2: {}", nghttp2_strerror(static_cast<int>(taken)));
  }
}

void Http2TestClient::flush(const Context& ctx) {
  std::string output;
  const uint8_t* bytes = nullptr;
  for (ssize_t size; (size = nghttp2_session_mem_send(session_, &bytes)) > 0;) {
    // Copied, as the bytes are valid only until the next mem_send. Flow control may end the loop
    // early: with windows of 65535, a body of 100000 bytes leaves 34465 for a later flush.
    output.append(reinterpret_cast<const char*>(bytes), size);
  }
  if (output.empty()) return;
  if (Try([&] { socket_.Write(ctx, output); })) {
    ctx.Check();
    ended_ = true;
  }
}

Http2TestClient::Stream Http2Post(const Context& ctx, std::string_view address, std::string_view path,
                                  const Headers& headers, std::string body) {
  Http2TestClient client(DialTcp(ctx, address));
  const int32_t id = client.Post(std::string(path), headers, std::move(body));
  client.Finish(ctx, id);
  // A stream that the server reset is closed too: it is returned with its error code, not thrown.
  if (!client.stream(id).closed) throw Error(ErrUnexpectedEof, "http2: the server closed the connection");
  return client.stream(id);
}

}  // namespace orvane::http
