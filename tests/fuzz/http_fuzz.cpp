// No bytes from a peer may crash or hang the readers of HTTP/1.1 messages or an HTTP/2 session.
#include "http/http1.h"
#include "http/http2_session.h"

using namespace orvane;
using namespace orvane::http;

namespace {

void readHttp1(std::string_view bytes, MessageReader::Kind kind) {
  auto [near, far] = Socket::Pair();
  far.TryWrite(bytes);
  // With the far end closed before reading starts, a message cut short meets the end of the stream
  // instead of waiting for more bytes.
  far.Close();
  Connection connection(std::move(near));
  // Reads successive messages off one connection until one rules out keep-alive or an exception
  // leaves the loop for the caller's Try.
  while (true) {
    MessageReader reader(connection, kind);
    reader.ReadHead({});
    ReadAll({}, reader);
    if (!reader.keep_alive()) return;
  }
}

void serveHttp2(std::string_view bytes) {
  constexpr size_t kPieceBytes = 32;
  Http2Session session;
  // The client preface goes first, so the input is read as frames from its first byte.
  session.Receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // An input of 70 bytes arrives as 32, 32 and 6, so frames can straddle calls.
  for (size_t offset = 0; offset < bytes.size(); offset += kPieceBytes) {
    session.Receive(bytes.substr(offset, kPieceBytes));
    for (const auto& stream : session.TakeOpened()) {
      if (stream->closed) continue;
      stream->response_body.Push(stream->target);
      stream->response_body.ended = true;
      session.Respond(*stream, 200, {});
    }
    session.TakeOutput(MiB);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Each reader has its own Try, so one that throws does not keep the input from the next.
  Try([&] { readHttp1(bytes, MessageReader::Kind::kRequest); });
  Try([&] { readHttp1(bytes, MessageReader::Kind::kResponse); });
  Try([&] { serveHttp2(bytes); });
  return 0;
}
