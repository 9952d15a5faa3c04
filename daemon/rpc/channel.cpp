#include "rpc/channel.h"

#include <map>
#include <optional>

#include "base/sync.h"
#include "rpc/envelope.h"
#include "rpc/intake.h"
#include "rpc/status.h"

namespace orvane::rpc {
namespace {

constexpr int64_t kMaxTimeoutMs = 9'999'999'999;  // ten digits
constexpr size_t kMaxErrorBytes = 16 * MiB;
constexpr size_t kMaxPrepared = 256;  // more than a schema has procedures

constexpr std::string_view kUnaryType = "application/proto", kStreamType = "application/connect+proto";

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
  std::string body = transport(ctx, [&] { return intake.ReadBody(ctx, answer, expected); });
  return answer.headers.Get("Content-Encoding") == "gzip" ? intake.Decompress(ctx, std::move(body), Code::kInternal)
                                                          : std::move(body);
}

// An error's text, cut short at kMaxErrorBytes as it comes.
std::string readError(const Context& ctx, Intake& intake, http::Response& answer) {
  std::string body = transport(ctx, [&] { return ReadAll(ctx, answer, kMaxErrorBytes); });
  return answer.headers.Get("Content-Encoding") == "gzip" ? intake.Decompress(ctx, std::move(body), Code::kInternal)
                                                          : std::move(body);
}

}  // namespace

// A call's URL, proxy and head are the same every time but for its length and time limit.
struct Channel::Prepared {
  using ByProcedure = std::map<std::string, http::PreparedRequest, std::less<>>;
  Guarded<ByProcedure> unary, streams;
};

Channel::Channel(std::string_view base_url, Interceptor interceptor, http::Client client)
    : base_url_(TrimRight(base_url, "/")),
      interceptor_(std::move(interceptor)),
      client_(std::move(client)),
      prepared_(std::make_shared<Prepared>()) {}

void Channel::unary(const Context& ctx, std::string_view procedure, const Message& request, Message& response) const {
  http::Response answer = post(ctx, procedure, false, ToBinary(request));
  Intake intake;
  decode(readBody(ctx, intake, answer), response);
}

void Channel::stream(const Context& ctx, std::string_view procedure, const Message& request, Message& response,
                     const std::function<void()>& received) const {
  http::Response answer = post(ctx, procedure, true, Envelope{.payload = ToBinary(request)}.Encode());
  while (true) {
    Intake intake;  // for this message alone: a stream may go on for days
    auto envelope = transport(ctx, [&] { return intake.ReadEnvelope(ctx, answer); });
    if (!envelope) break;
    if (envelope->flags & Envelope::kCompressed) {
      envelope->payload = intake.Decompress(ctx, std::move(envelope->payload), Code::kInternal);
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

http::Response Channel::post(const Context& ctx, std::string_view procedure, bool streaming,
                             std::string_view body) const {
  const std::string_view content_type = streaming ? kStreamType : kUnaryType;
  const auto prepare = [&] {
    return client_.Prepare({.method = "POST",
                            .url = base_url_ + std::string(procedure),
                            .headers = {{"Content-Type", std::string(content_type)},
                                        {streaming ? "Connect-Accept-Encoding" : "Accept-Encoding", "gzip"},
                                        {"Connect-Protocol-Version", "1"}}});
  };
  std::optional<http::PreparedRequest> unkept;
  const http::PreparedRequest* request = nullptr;
  {
    auto kept = (streaming ? prepared_->streams : prepared_->unary).Lock();
    if (const auto found = kept->find(procedure); found != kept->end()) {
      request = &found->second;
    } else if (kept->size() < kMaxPrepared) {
      // Entries stay as long as the channel's copies, so one may be used after the lock.
      request = &kept->emplace(procedure, transport(ctx, prepare)).first->second;
    }
  }
  if (!request) request = &unkept.emplace(transport(ctx, prepare));

  http::Response answer = transport(ctx, [&] {
    return client_.RoundTrip(ctx, *request, body, {}, http::TimeLeftField{"Connect-Timeout-Ms", kMaxTimeoutMs});
  });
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
