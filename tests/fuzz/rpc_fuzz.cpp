// No request may crash or hang a method's server side in any of the three protocols, and its answer must be framed as
// its caller expects. No answer may crash or hang a caller that reads envelopes and final statuses.
#include <cstdlib>

#include "api/api.h"
#include "http/handler.h"
#include "korvel/v0/session.pb.h"
#include "rpc/dialect.h"
#include "rpc/envelope.h"
#include "rpc/message.h"
#include "rpc/serve.h"
#include "rpc/status.h"

using namespace orvane;
using namespace orvane::rpc;

namespace {

class Answer final : public http::ResponseWriter {
 public:
  void Write(const Context&, std::string_view bytes) override { body += bytes; }
  std::string body;
};

void decode(const Dialect& dialect, std::string_view bytes) {
  api::RelayHttpResponse message;
  dialect.json ? FromJson(bytes, message) : FromBinary(bytes, message);
}

// Each envelope until the final status, as a streaming caller takes them. Returns the flags of the last one. A server's
// own answer has nothing after its final status.
uint8_t readEnvelopes(const Dialect& dialect, std::string bytes, bool own = true) {
  StringReader reader(std::move(bytes));
  uint8_t flags = 0;
  while (auto envelope = Envelope::Read({}, reader)) {
    flags = envelope->flags;
    if (flags & Envelope::kCompressed) envelope->payload = Decompress(envelope->payload, Code::kInternal);
    if (flags & Envelope::kEndOfStream) {
      DecodeEndOfStream(envelope->payload);
      if (own && !ReadAll({}, reader, 1).empty()) std::abort();
      return flags;
    }
    if (flags & Envelope::kTrailers) {
      for (const std::string_view line : Split(envelope->payload, "\r\n")) {
        if (own && line.find_first_of("\r\n") != line.npos) std::abort();
      }
      if (own && !ReadAll({}, reader, 1).empty()) std::abort();
      return flags;
    }
    decode(dialect, envelope->payload);
  }
  return flags;
}

// Echoes the request; "fail" throws its path, with its port as the code.
void echo(const Context&, ServerCall& call, bool streams) {
  api::RelayHttpRequest request;
  call.Receive(request);
  if (request.method() == "fail") throw Error(static_cast<Code>(1 + request.port() % 16), request.path());
  api::RelayHttpResponse response;
  *response.mutable_headers() = request.headers();
  response.set_body(request.body());
  call.Send(response);
  if (streams) call.Send(response);
}

// Calls one method with the headers in the first lines of `input`, up to an empty one, and the rest as the body.
void serve(std::string_view input, bool streams) {
  http::Request request{.method = "POST", .path = "/korvel.v0.SessionService/RelayHttp"};
  const size_t blank = input.find("\n\n");
  for (const std::string_view line : Split(input.substr(0, blank), "\n")) {
    const size_t colon = line.find(':');
    if (colon != line.npos) request.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  StringReader body(std::string(blank == input.npos ? "" : input.substr(blank + 2)));
  request.body = &body;
  request.has_body = true;

  Answer answer;
  Serve({.streams = streams, .run = [&](const Context& ctx, ServerCall& call) { echo(ctx, call, streams); }})(
      {}, request, answer);
  const Dialect* dialect = Dialect::Find(request.headers.Get("Content-Type"), streams);
  if (!dialect) {
    if (answer.status != 415) std::abort();
    return;
  }

  const bool gzip = answer.headers.Get(dialect->encoding_header()) == "gzip";
  switch (dialect->protocol) {
    case Protocol::kConnectUnary:
      if (answer.status != 200) {
        if (!DecodeError(answer.body)) std::abort();
      } else {
        decode(*dialect, gzip ? Decompress(answer.body, Code::kInternal) : answer.body);
      }
      return;
    case Protocol::kConnectStream:
      if (readEnvelopes(*dialect, answer.body) != Envelope::kEndOfStream) std::abort();
      return;
    case Protocol::kGrpc:
      readEnvelopes(*dialect, answer.body);
      if (!answer.trailers.Has("grpc-status")) std::abort();
      answer.trailers.Validate();
      return;
    case Protocol::kGrpcWeb:
      if (readEnvelopes(*dialect, answer.body) != Envelope::kTrailers) std::abort();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // What the server answers is checked without a Try: it must always be whole.
  for (const bool streams : {false, true}) serve(input, streams);

  // The same bytes as an answer from a server.
  for (const Dialect& dialect : Dialect::All(true)) Try([&] { readEnvelopes(dialect, std::string(input), false); });
  Try([&] { DecodeError(input); });
  Try([&] { DecodeEndOfStream(input); });
  return 0;
}
