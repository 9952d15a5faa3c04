#include "chat/client.h"

namespace orvane::chat {
namespace {

constexpr Duration kCallTimeout = 5s, kConfigTimeout = 15s;
constexpr size_t kMaxResponseBytes = 64 * MiB;
// What an attachment reads at a time, and the chunk after whose line it takes no more.
constexpr size_t kReadBytes = 64 * KiB, kLongChunkBytes = 64 * KiB;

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

Response exchangeAlone(const Context& ctx, const Path& socket, const Request& request) {
  Socket connection = DialUnix(ctx, socket);
  return exchange(ctx, connection, encode(request));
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

Response Client::CallAlone(const Context& ctx, const Request& request, Duration limit) const {
  Response response = exchangeAlone(ctx.WithTimeout(limit), socket_, request);
  if (!response.ok) throw refusal(request, response);
  return response;
}

void Client::SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) const {
  const Request request{.op = "config", .config_id = id, .value = value};
  const Response response = exchangeAlone(ctx.WithTimeout(kConfigTimeout), socket_, request);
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
    BufferedReader lines(socket_);
    const Response header = exchange(ctx.WithTimeout(kCallTimeout), socket_, lines, encode(request));
    if (!header.ok) throw attachRefusal(header.error);
    if (header.status) replay_end_ = header.status->log_size;
    ahead_ = lines.buffered();
  } catch (const Error& error) {
    throw error.Is(ErrHungUp) ? error.WithSentinel(ErrDial) : error;  // it was just leaving
  }
}

// A line of an event may be as long as the supervisor allows, and many readers may be reading one at once: it is read
// straight into its chunk, a bounded read at a time, and the chunk is counted before it takes more room, twice while
// it moves, so that a reader far behind is dropped before it holds a long line.
std::optional<Chunk> Attachment::Next(const Context& ctx, const std::function<void(size_t)>& holding) {
  Chunk chunk{position_, std::exchange(ahead_, {}), position_ < replay_end_};
  std::string& data = chunk.data;
  size_t scanned = 0;
  while (data.find('\n', scanned) == std::string::npos) {
    scanned = data.size();
    if (data.size() + kReadBytes > data.capacity()) {
      const size_t grown = std::max(2 * data.capacity(), data.size() + kReadBytes);
      if (holding) holding(2 * data.size() + kReadBytes);
      data.reserve(grown);
    }
    if (holding) holding(data.size() + kReadBytes);
    data.resize(data.size() + kReadBytes);
    size_t count = 0;
    const auto error = Try([&] { count = socket_.Read(ctx, std::span(data).subspan(scanned)); });
    data.resize(scanned + count);
    if (error || count == 0) return std::nullopt;
  }
  // The lines up to the cut; the rest waits for the next call.
  size_t cut = 0;
  for (size_t feed; (feed = data.find('\n', cut)) != std::string::npos;) {
    cut = feed + 1;
    if (position_ + cut == replay_end_ || cut >= kLongChunkBytes) break;
  }
  ahead_ = data.substr(cut);
  data.resize(cut);
  position_ += cut;
  if (holding) holding(data.size());
  return chunk;
}

}  // namespace orvane::chat
