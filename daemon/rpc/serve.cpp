#include "rpc/serve.h"

#include <google/protobuf/message.h>

#include "base/backlog.h"
#include "base/sync.h"
#include "http/connection_limits.h"
#include "http/gzip.h"
#include "rpc/dialect.h"
#include "rpc/envelope.h"
#include "rpc/intake.h"
#include "rpc/status.h"

namespace orvane::rpc {
namespace {

// How long a caller that has stopped reading can hold on to a call that has been ended for it.
constexpr Duration kFarewellTimeout = 1s;
// How long the rest of a request that was refused as too large is read and dropped, so that a client that sends it
// all before it reads takes in the answer. Some HTTP/2 clients never see an answer to a request that they could not
// finish sending.
constexpr Duration kDropTimeout = 10s;
constexpr size_t kDropBufferBytes = 64 * KiB;
constexpr const char* kDroppedText =
    "the stream fell too far behind its messages, beside others that did: attach again from the last offset";

// A shorter message of a stream is sent as it is: gzip's framing would make it longer, and setting up the compressor
// costs more than the bytes that it could save. A keystroke's echo is such a message. A unary answer has no such choice
// to make message by message, so it is compressed whenever the caller asks.
constexpr size_t kMinCompressedBytes = KiB;
// What TrySend's buffer may keep between messages: what a short one needs.
constexpr size_t kKeptOfferBytes = 8 * KiB;

thread_local const http::Request* current_request = nullptr;

// What a request acts on, as far as calls of one method are to be told apart: the values of its fields that name
// something, the "id" and those whose names end in "_id".
std::string thingOf(const Message& request) {
  const google::protobuf::Descriptor& type = *request.GetDescriptor();
  const google::protobuf::Reflection& fields = *request.GetReflection();
  std::string thing;
  for (int i = 0; i < type.field_count(); ++i) {
    const google::protobuf::FieldDescriptor& field = *type.field(i);
    if (field.is_repeated() || field.cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
    if (field.name() != "id" && !field.name().ends_with("_id")) continue;
    thing += fmt::format("{}={}\n", field.name(), fields.GetString(request, &field));
  }
  return thing;
}

// A call that only reads changes nothing that a call after it could find undone or see twice.
bool onlyReads(std::string_view path) {
  const std::string_view method = path.substr(path.rfind('/') + 1);
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"Get", "List", "Search", "Read", "Validate", "Handshake"},
      [&](std::string_view verb) { return method.starts_with(verb); });
}

class Call final : public ServerCall {
 public:
  Call(const Context& connected, const Dialect& dialect, http::Request& request, http::ResponseWriter& response)
      : connected_(connected), dialect_(dialect), request_(request), response_(response) {}

  void Run(const Procedure& procedure) {
    streams_ = procedure.streams;
    if (procedure.streams) {
      ctx_ = until_stop_.emplace(connected_, request_.stopping).context();
      backlog_.emplace(BacklogBudget::Process(), [this] {
        dropped_ = true;
        until_stop_->Cancel();
      });
    } else {
      ctx_ = connected_;
    }
    current_request = &request_;
    std::optional<Error> error = Try([&] {
      negotiate();
      if (procedure.streams) {
        holdLongCall();
        if (request_.leaves_at_half_close) request_.leaves_at_half_close();
      }
      procedure.run(ctx_, *this);
    });
    current_request = nullptr;
    if (refused_) dropRest();
    // However a method reacts to being cut short, its caller must not take the stream for complete.
    if (procedure.streams && ctx_.Done()) {
      error = request_.stopping.Done() ? Error(Code::kUnavailable, stopText())
              : dropped_               ? Error(Code::kResourceExhausted, kDroppedText)
                                       : ctx_.Err();
    }
    // Half a message is on its way to a reader that was dropped: only breaking the answer off lets it all go.
    if (dropped_ && cut_) throw *error;
    finish(ctx_.Done() && error ? connected_.WithTimeout(kFarewellTimeout) : connected_, error);
  }

  void Receive(Message& request) override {
    if (!streams_ && request_.act_in_turn && request_.make_room_in_turn) {
      intake_.MakeRoomWith(request_.make_room_in_turn);
    }
    std::string bytes = FailingAs(Code::kInvalidArgument, [&] {
      try {
        return dialect_.protocol == Protocol::kConnectUnary ? readBody() : readEnveloped();
      } catch (const Error& error) {
        refused_ = error.code() == Code::kResourceExhausted;
        throw;
      }
    });
    FailingAs(Code::kInvalidArgument, [&] { intake_.Decode(ctx_, std::move(bytes), dialect_.json, request); });
    // The method acts next: a call whose time ran out while it came, or before its thread got to it, ends here, having
    // done nothing, since its caller may already have sent a later call that this one would undo. Nor does it act
    // before a call to the same method on the same thing that came before it on its connection has done so.
    ctx_.Check();
    if (!streams_ && request_.act_in_turn) {
      request_.act_in_turn(ctx_, onlyReads(request_.path) ? std::nullopt : std::optional(thingOf(request)));
    }
  }

  void Send(const Message& response) override {
    if (dialect_.protocol == Protocol::kConnectUnary) {
      std::string bytes =
          FailingAs(Code::kInternal, [&] { return dialect_.json ? ToJson(response) : ToBinary(response); });
      unary_compressed_ = gzip_response_;
      unary_body_ = gzip_response_ ? http::Gzip(bytes) : std::move(bytes);
      return;
    }
    // The message and its encoding are the stream's part of the backlog budget until the caller has taken it. They
    // count from before the encoding, so that a reader far behind is dropped before it makes its copy, and grow to
    // what the encoding came to.
    size_t held = 0;
    const auto hold = [&](size_t bytes) {
      if (!backlog_ || bytes <= held) return;
      backlog_->Take(bytes - held);
      held = bytes;
      backlog_->AwaitRoom(ctx_);
    };
    const Cleanup give = [&] {
      if (backlog_) backlog_->Give(held);
    };
    hold(2 * (Envelope::kPrefixBytes + response.ByteSizeLong()));
    // A unary method has had its effect once it answers, so its answer goes out for as long as its caller is there,
    // even past the deadline, as a Connect unary answer does: refused now, it would say that nothing was done.
    const Context& writing = streams_ ? ctx_ : connected_;
    writing.Check();
    std::string framed;
    FailingAs(Code::kInternal, [&] { envelop(response, framed); });
    const std::string_view bytes = std::string_view(framed).substr(Envelope::kPrefixBytes);
    if (gzip_response_ && bytes.size() >= kMinCompressedBytes) {
      framed = Envelope{Envelope::kCompressed, http::Gzip(bytes)}.Encode();
    } else {
      Envelope::Prefix(0, framed);
    }
    hold(2 * framed.size());
    writing.Check();
    cut_ = true;
    FailingAs(Code::kCanceled, [&] { response_.Write(writing, framed); });
    cut_ = false;
  }

  // A message that would be compressed is left to Send, so that compressing stays on the method's thread.
  http::Sent TrySend(const Message& response) override {
    if (dialect_.protocol == Protocol::kConnectUnary || ctx_.Done()) return http::Sent::kNothing;
    http::Sent sent = http::Sent::kNothing;
    Try([&] {
      envelop(response, offered_);
      if (gzip_response_ && offered_.size() - Envelope::kPrefixBytes >= kMinCompressedBytes) return;
      Envelope::Prefix(0, offered_);
      sent = response_.TryWrite(offered_);
    });
    if (offered_.capacity() > kKeptOfferBytes) std::string().swap(offered_);
    return sent;
  }

  // Counted until the method says otherwise; what is left goes with the stream's part. A method that is to hold more
  // waits for what the readers dropped to make room for it have let go of.
  void Holding(size_t bytes) override {
    if (!backlog_) return;
    const bool more = bytes > holding_;
    more ? backlog_->Take(bytes - holding_) : backlog_->Give(holding_ - bytes);
    holding_ = bytes;
    if (more) backlog_->AwaitRoom(ctx_);
    ctx_.Check();
  }

  void Flush() override {
    ctx_.Check();
    FailingAs(Code::kCanceled, [&] { response_.Write(ctx_, {}); });
  }

 private:
  std::string stopText() const {
    return request_.why_stopping ? *request_.why_stopping : std::string("server is shutting down");
  }

  void negotiate() {
    const http::Headers& headers = request_.headers;
    // A unary answer gets its type when it is sent, whatever it holds.
    if (dialect_.protocol != Protocol::kConnectUnary) response_.headers.Set("Content-Type", dialect_.content_type);
    response_.headers.Set(dialect_.accept_encoding_header(), "gzip");

    const std::string_view encoding = headers.Get(dialect_.encoding_header());
    if (!IsOneOf(encoding, {"", "identity", "gzip"})) {
      throw Error(Code::kUnimplemented, "unknown compression {}: supported encodings are gzip", Quote(encoding));
    }
    gzip_request_ = encoding == "gzip";
    gzip_response_ = gzip_request_ || headers.HasToken(dialect_.accept_encoding_header(), "gzip");
    // A stream says of each message whether it is compressed; a unary body is known only at the end.
    if (gzip_response_ && dialect_.protocol != Protocol::kConnectUnary) {
      response_.headers.Set(dialect_.encoding_header(), "gzip");
    }

    const std::string_view version = headers.Get("Connect-Protocol-Version");
    if (dialect_.is_connect() && !IsOneOf(version, {"", "1"})) {
      throw Error(Code::kInvalidArgument, "Connect-Protocol-Version must be \"1\": got {}", Quote(version));
    }
    // Counted from the head's arrival, as the client counted it from the head's leaving: a call that waited here for a
    // thread must not outlive its caller, who may already have sent a later call that this one would undo.
    if (const auto timeout = dialect_.TimeoutOf(headers); timeout && *timeout < Instant::max() - request_.arrived) {
      ctx_ = ctx_.WithDeadline(request_.arrived + *timeout);
    }
  }

  // A stream may last for hours, and such calls may hold only part of what clients may hold, so that short calls always
  // find room. One that finds none is refused at once rather than left to wait.
  void holdLongCall() {
    if (request_.limits) long_call_ = request_.limits->HoldLongCall();
  }

  std::string readBody() {
    const auto expected = request_.headers.ContentLength();
    if (!gzip_request_) return intake_.ReadBody(ctx_, *request_.body, expected);
    return intake_.Decompress(ctx_, intake_.ReadBody(ctx_, *request_.body, expected), Code::kInvalidArgument);
  }

  std::string readEnveloped() {
    std::optional<Envelope> envelope = intake_.ReadEnvelope(ctx_, *request_.body);
    if (!envelope) throw Error(Code::kUnimplemented, "unary request has zero messages");
    if (!ReadAll(ctx_, *request_.body, 1).empty())
      throw Error(Code::kUnimplemented, "unary request has multiple messages");
    if (envelope->flags == 0) return std::move(envelope->payload);
    if (envelope->flags != Envelope::kCompressed || !gzip_request_) {
      throw Error(Code::kInternal, "protocol error: invalid envelope flags {}", envelope->flags);
    }
    return intake_.Decompress(ctx_, std::move(envelope->payload), Code::kInvalidArgument);
  }

  // A stream's message behind room for its envelope's prefix, so that it is copied no more on its way to the socket.
  void envelop(const Message& response, std::string& framed) const {
    framed.assign(Envelope::kPrefixBytes, '\0');
    dialect_.json ? void(framed.append(ToJson(response))) : AppendBinary(response, framed);
  }

  void dropRest() {
    const Context until = ctx_.WithTimeout(kDropTimeout);
    char buffer[kDropBufferBytes];
    Try([&] {
      while (request_.body->Read(until, buffer) > 0) continue;
    });
  }

  void finish(const Context& ctx, const std::optional<Error>& error) {
    switch (dialect_.protocol) {
      case Protocol::kConnectUnary:
        if (!error) {
          if (unary_compressed_) response_.headers.Set(dialect_.encoding_header(), "gzip");
          return response_.Send(ctx, 200, dialect_.content_type, unary_body_);
        }
        return response_.Send(ctx, HttpStatusOf(error->code().value_or(Code::kUnknown)), "application/json",
                              EncodeError(*error));
      case Protocol::kConnectStream:
        return response_.Write(ctx, Envelope{Envelope::kEndOfStream, EncodeEndOfStream(error)}.Encode());
      case Protocol::kGrpc:
        response_.trailers = GrpcTrailers(error);
        return;
      case Protocol::kGrpcWeb:
        Envelope trailers{Envelope::kTrailers};
        for (const auto& [name, value] : GrpcTrailers(error))
          trailers.payload += fmt::format("{}: {}\r\n", name, value);
        return response_.Write(ctx, trailers.Encode());
    }
  }

  const Context& connected_;  // ends when the caller leaves
  Context ctx_;               // the method's: ends at the deadline too
  const Dialect& dialect_;
  http::Request& request_;
  http::ResponseWriter& response_;
  bool gzip_request_ = false, gzip_response_ = false;
  bool refused_ = false;  // the request was too large to be read
  bool streams_ = false;
  // A stream's: it ends when the caller leaves, when the server stops, or when the stream is dropped as too far behind.
  std::optional<CancelScope> until_stop_;
  std::atomic<bool> dropped_ = false;
  bool cut_ = false;  // a message was being written when the call ended
  std::optional<Backlog> backlog_;
  size_t holding_ = 0;  // of the backlog, for what the method holds: see Holding
  // What TrySend encodes into: it runs on one thread at a time, and only while the method waits, so each message that
  // it offers finds the buffer that the last one left.
  std::string offered_;
  std::string unary_body_;
  bool unary_compressed_ = false;
  // Holds its share while the request that it read lives on in the method.
  Intake intake_{dialect_.json ? kMaxJsonMessageBytes : kMaxMessageBytes};
  Permit long_call_;
};

}  // namespace

Caller CurrentCaller() {
  if (!current_request) return {};
  return {current_request->peer, std::string(current_request->headers.Get("User-Agent"))};
}

void ThrowUnimplemented(std::string_view method) { throw Error(Code::kUnimplemented, "{} is not implemented", method); }

http::Handler Serve(Procedure procedure) {
  return
      [procedure = std::move(procedure)](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
        if (request.method != "POST") {
          response.status = 405;
          response.headers.Set("Allow", "POST");
        } else if (const Dialect* dialect = Dialect::Find(request.headers.Get("Content-Type"), procedure.streams)) {
          Call(ctx, *dialect, request, response).Run(procedure);
        } else {
          Strings accepted;
          for (const Dialect& offered : Dialect::All(procedure.streams)) accepted.push_back(offered.content_type);
          response.status = 415;
          response.headers.Set("Accept-Post", Join(accepted, ", "));
        }
      };
}

}  // namespace orvane::rpc
