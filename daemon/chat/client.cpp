#include "chat/client.h"

namespace orvane::chat {
namespace {

constexpr Duration kCallTimeout = 5s, kConfigTimeout = 15s;
constexpr size_t kMaxResponseBytes = 64 * MiB;

// The other side had closed the connection without answering.
constexpr Sentinel ErrHungUp{"EOF"};

// Throws, before anything is written, for a request that the supervisor would refuse. No page reads the socket, so
// "<", ">" and "&" go as they are.
std::string encode(const Request& request) {
  if (const size_t bytes = request.MessageBytes(); bytes > kMaxMessageBytes) {
    throw MessageTooLarge(bytes).Wrap("chat {}", request.op);
  }
  std::string line = json::Encode(request, json::kPlain);
  if (line.size() > kMaxRequestBytes) {
    throw RequestTooLarge().WithCode(Code::kInvalidArgument).Wrap("chat {}", request.op);
  }
  return line + '\n';
}

Response exchange(const Context& ctx, Socket& socket, BufferedReader& lines, const std::string& request) {
  std::optional<BufferedReader::Line> line;
  const auto error = Try([&] {
    socket.Write(ctx, request);
    line = lines.ReadLine(ctx, kMaxResponseBytes);
  });
  if (error) throw ctx.Done() || !lines.buffered().empty() ? *error : error->WithSentinel(ErrHungUp);
  if (!line) throw Error(ErrHungUp);
  return Wrapping("chat: bad response", [&] { return json::Decode<Response>(line->text); });
}

// Closes the socket after a failure, when there is no telling what it would say next.
Response exchange(const Context& ctx, Socket& socket, const std::string& request) {
  Cleanup close = [&] { socket.Close(); };
  BufferedReader lines(socket);
  Response response = exchange(ctx, socket, lines, request);
  close.Dismiss();
  return response;
}

Error refusal(const Request& request, const Response& response) {
  Error error("chat {}: {}", request.op, FirstNonEmpty({response.error, "request failed"}));
  const bool known =
      response.code >= static_cast<int>(Code::kCanceled) && response.code <= static_cast<int>(Code::kUnauthenticated);
  return known ? error.WithCode(static_cast<Code>(response.code)) : error;
}

Error attachRefusal(const std::string& text) {
  const std::string words = ToLower(text), what = "chat attach: " + FirstNonEmpty({text, "refused"});
  if (Contains(words, "offset")) return Error(ErrInvalidOffset).Wrap("{}", what);
  return Contains(words, "no such file") || Contains(words, "not exist") ? Error::System(ENOENT, what) : Error(what);
}

}  // namespace

Client::Client(Path socket) : socket_(std::move(socket)), shared_(DialUnix(Timeout(kCallTimeout), socket_)) {}

Response Client::Call(const Context& caller, const Request& request) {
  const std::string line = encode(request);
  const Context ctx = caller.has_deadline() ? caller : caller.WithTimeout(kCallTimeout);
  const Permit turn = turn_.Acquire(ctx);
  std::optional<Response> response;
  if (shared_) {
    const auto error = Try([&] { response = exchange(ctx, shared_, line); });
    if (error && !error->Is(ErrHungUp)) throw *error;
  }
  if (!response) response = exchange(ctx, shared_ = DialUnix(ctx, socket_), line);
  if (!response->ok) throw refusal(request, *response);
  return *response;
}

void Client::SetConfigOption(const Context& caller, const std::string& id, const std::string& value) const {
  const Context ctx = caller.WithTimeout(kConfigTimeout);
  const Request request{.op = "config", .config_id = id, .value = value};
  Socket socket = DialUnix(ctx, socket_);
  const Response response = exchange(ctx, socket, encode(request));
  if (response.ok) return;
  for (const Sentinel* condition : {&ErrConfigUnsupported, &ErrConfigInvalidValue}) {
    if (!response.error.starts_with(condition->text)) continue;
    throw Error(*condition, response.error == condition->text ? response.error + ": " + id : response.error);
  }
  throw refusal(request, response);
}

void Client::Disconnect() {
  const Permit turn = turn_.Acquire({});
  shared_.Close();
}

Attachment::Attachment(const Context& ctx, const Path& socket, uint64_t from)
    : socket_(DialUnix(ctx, socket)), position_(from) {
  const Request request{.op = "attach", .from = static_cast<int64_t>(from)};
  try {
    const Response header = exchange(ctx.WithTimeout(kCallTimeout), socket_, lines_, encode(request));
    if (!header.ok) throw attachRefusal(header.error);
    if (header.status) replay_end_ = header.status->log_size;
  } catch (const Error& error) {
    throw error.Is(ErrHungUp) ? error.WithSentinel(ErrDial) : error;  // it was just leaving
  }
}

std::optional<Chunk> Attachment::Next(const Context& ctx) {
  Chunk chunk{position_, "", position_ < replay_end_};
  do {
    std::optional<BufferedReader::Line> line;
    if (Try([&] { line = lines_.ReadLine(ctx, SIZE_MAX); }) || !line || !line->terminated) return std::nullopt;
    chunk.data.append(line->text) += '\n';
    position_ += line->size;
  } while (position_ != replay_end_ && Contains(lines_.buffered(), "\n"));
  lines_.Shrink();  // the chunk has its lines: a reader that is slow to come back holds them once
  return chunk;
}

}  // namespace orvane::chat
