#include "rpc/channel.h"

#include "rpc/envelope.h"
#include "rpc/intake.h"
#include "rpc/status.h"

namespace orvane::rpc {
namespace {

constexpr int64_t kMaxTimeoutMs = 9'999'999'999;  // ten digits
constexpr size_t kMaxErrorBytes = 16 * MiB;

// Runs a step that uses the network. A message that is too large for us keeps its code.
auto transport(const Context& ctx, auto step) {
  try {
    return step();
  } catch (const Error& error) {
    if (error.code() == Code::kResourceExhausted) throw;
    throw error.WithCode(ctx.Done() ? *ctx.Err().code() : Code::kUnavailable);
  }
}

void decode(std::string_view bytes, Message& message) {
  FailingAs(Code::kInternal, [&] { FromBinary(bytes, message); });
}

// A server is outside input too: its answer is bounded as a request is.
std::string readBody(const Context& ctx, Intake& intake, http::Response& answer) {
  const auto expected = answer.headers.ContentLength();
  std::string body = transport(ctx, [&] { return intake.ReadBody(ctx, answer, expected, 1); });
  return answer.headers.Get("Content-Encoding") == "gzip" ? intake.Decompress(ctx, body, Code::kInternal, 1)
                                                          : std::move(body);
}

// An error's text, cut short at kMaxErrorBytes as it comes.
std::string readError(const Context& ctx, Intake& intake, http::Response& answer) {
  std::string body = transport(ctx, [&] { return ReadAll(ctx, answer, kMaxErrorBytes); });
  return answer.headers.Get("Content-Encoding") == "gzip" ? intake.Decompress(ctx, body, Code::kInternal, 1)
                                                          : std::move(body);
}

}  // namespace

Channel::Channel(std::string_view base_url, Interceptor interceptor, http::Client client)
    : base_url_(TrimRight(base_url, "/")), interceptor_(std::move(interceptor)), client_(std::move(client)) {}

void Channel::unary(const Context& ctx, std::string_view procedure, const Message& request, Message& response) const {
  http::Response answer =
      post(ctx, procedure, {{"Content-Type", "application/proto"}, {"Accept-Encoding", "gzip"}}, ToBinary(request));
  Intake intake;
  decode(readBody(ctx, intake, answer), response);
}

void Channel::stream(const Context& ctx, std::string_view procedure, const Message& request, Message& response,
                     const std::function<void()>& received) const {
  http::Response answer =
      post(ctx, procedure, {{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}},
           Envelope{.payload = ToBinary(request)}.Encode());
  while (true) {
    Intake intake;  // for this message alone: a stream may go on for days
    auto envelope = transport(ctx, [&] { return intake.ReadEnvelope(ctx, answer, 1); });
    if (!envelope) break;
    if (envelope->flags & Envelope::kCompressed) {
      envelope->payload = intake.Decompress(ctx, envelope->payload, Code::kInternal, 1);
    }
    if (envelope->flags & Envelope::kEndOfStream) {
      Try([&] { ReadAll(ctx, answer, 1); });  // reaching the end of the body frees the connection for the next call
      if (const auto error = DecodeEndOfStream(envelope->payload)) throw *error;
      return;
    }
    decode(envelope->payload, response);
    received();
  }
  throw Error(Code::kInternal, "protocol error: stream ended without its final status");
}

http::Response Channel::post(const Context& ctx, std::string_view procedure, http::Headers headers,
                             std::string_view body) const {
  const std::string content_type(headers.Get("Content-Type"));
  headers.Add("Connect-Protocol-Version", "1");
  if (ctx.has_deadline()) {
    const int64_t left_ms = Milliseconds(ctx.deadline() - MonotonicNow()) + 1;
    if (left_ms <= kMaxTimeoutMs) headers.Add("Connect-Timeout-Ms", std::to_string(std::max<int64_t>(left_ms, 1)));
  }
  const http::ClientRequest request{"POST", base_url_ + std::string(procedure), std::move(headers), body};
  http::Response answer = transport(ctx, [&] { return client_.RoundTrip(ctx, request); });
  if (answer.status != 200) {
    Intake intake;
    throw DecodeError(readError(ctx, intake, answer))
        .value_or(Error(CodeOfHttpStatus(answer.status), answer.StatusLine()));
  }
  if (const auto type = answer.headers.Get("Content-Type"); type != content_type) {
    throw Error(Code::kUnknown, "invalid content-type: {}; expecting {}", Quote(type), Quote(content_type));
  }
  return answer;
}

}  // namespace orvane::rpc
