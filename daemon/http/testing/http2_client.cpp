#include "http/testing/http2_client.h"

#include <nghttp2/nghttp2.h>

#include "base/net.h"
#include "base/text.h"

namespace orvane::http {
namespace {

constexpr size_t kReadBytes = 64 * KiB;

struct Exchange {
  std::string_view body;
  size_t sent = 0;
  bool closed = false;
  Http2Answer answer;
};

Exchange& exchangeOf(void* user) { return *static_cast<Exchange*>(user); }

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_size, const uint8_t* value,
             size_t value_size, uint8_t, void* user) {
  Http2Answer& answer = exchangeOf(user).answer;
  const std::string_view key(reinterpret_cast<const char*>(name), name_size);
  const std::string_view text(reinterpret_cast<const char*>(value), value_size);
  if (key == ":status") {
    answer.status = ParseInt<int>(text).value_or(0);
  } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && answer.status != 0) {
    answer.trailers.Add(key, text);
  } else {
    answer.headers.Add(key, text);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t size, void* user) {
  exchangeOf(user).answer.body.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

int onClose(nghttp2_session*, int32_t, uint32_t error_code, void* user) {
  exchangeOf(user).closed = true;
  exchangeOf(user).answer.reset_code = error_code;
  return 0;
}

ssize_t provide(nghttp2_session*, int32_t, uint8_t* buffer, size_t size, uint32_t* flags, nghttp2_data_source*,
                void* user) {
  Exchange& exchange = exchangeOf(user);
  const size_t count = exchange.body.copy(reinterpret_cast<char*>(buffer), size, exchange.sent);
  exchange.sent += count;
  if (exchange.sent == exchange.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  const auto bytes = [](std::string_view text) { return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())); };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Http2Answer Http2Post(const Context& ctx, std::string_view address, std::string_view path, const Headers& headers,
                      std::string_view body) {
  Socket socket = DialTcp(ctx, address);
  Exchange exchange{.body = body};

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &exchange);
  nghttp2_session_callbacks_del(callbacks);
  const Cleanup end = [&] { nghttp2_session_del(session); };

  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string authority(address);
  std::vector<nghttp2_nv> fields = {field(":method", "POST"), field(":scheme", "http"), field(":authority", authority),
                                    field(":path", path)};
  for (const auto& [name, value] : headers) fields.push_back(field(name, value));
  const nghttp2_data_provider provider{.read_callback = provide};
  if (nghttp2_submit_request(session, nullptr, fields.data(), fields.size(), &provider, nullptr) < 0) {
    throw Error("http2: request not submitted");
  }

  std::string input(kReadBytes, '\0');
  while (!exchange.closed) {
    const uint8_t* output;
    while (const ssize_t size = nghttp2_session_mem_send(session, &output)) {
      if (size < 0) throw Error("http2: {}", nghttp2_strerror(static_cast<int>(size)));
      socket.Write(ctx, {reinterpret_cast<const char*>(output), static_cast<size_t>(size)});
    }
    if (exchange.closed) break;
    const size_t count = socket.Read(ctx, input);
    if (count == 0) throw Error(ErrUnexpectedEof, "http2: the server closed the connection");
    const ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(input.data()), count);
    if (used < 0) throw Error("http2: {}", nghttp2_strerror(static_cast<int>(used)));
  }
  return exchange.answer;
}

}  // namespace orvane::http
