/*
 * Takes one message off a Connection by feeding its buffered bytes to a Beast parser. ReadHead and
 * Read both loop over advance(), which parses one element or waits for more bytes, while the
 * parser's callbacks record what was found in the Parser's fields. Body bytes go from the
 * connection's buffer straight into the caller's, which Read lends to the parser as `room`.
 * ReadHead comes first and only once, since it moves the head out.
 */
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include "http/http1.h"

namespace orvane::http {

namespace beast = boost::beast;

// What the parser has found so far. Beast parses requests and responses with two unrelated types; this hides which.
class MessageReader::Parser {
 public:
  virtual ~Parser() = default;
  virtual size_t Put(std::string_view bytes, beast::error_code& error) = 0;
  virtual void PutEnd(beast::error_code& error) = 0;
  virtual bool KeepAlive() const = 0;

  MessageHead head;
  Headers trailers;
  std::span<char> room;  // for the body
  bool head_done = false, done = false;
};

namespace {

template <bool kIsRequest>
class BeastParser : public MessageReader::Parser, beast::http::basic_parser<kIsRequest> {
 public:
  explicit BeastParser(bool skip_body) {
    this->header_limit(kMaxHeadBytes);
    // Beast limits a body's size by default and would fail a longer one. Here the body passes
    // through in pieces and is not held.
    this->body_limit(UINT64_MAX);
    // With this set, the parser is done after the head, even if a Content-Length announces a body,
    // as in an answer to HEAD.
    this->skip(skip_body);
  }

  size_t Put(std::string_view bytes, beast::error_code& error) override {
    return this->put(boost::asio::const_buffer(bytes.data(), bytes.size()), error);
  }
  void PutEnd(beast::error_code& error) override { this->put_eof(error); }
  bool KeepAlive() const override { return this->keep_alive(); }

 private:
  using View = beast::string_view;
  using Failure = beast::error_code;

  void on_request_impl(beast::http::verb, View method, View target, int version, Failure&) override {
    head = {.method = method, .target = target, .is_http10 = version == 10};
  }
  void on_response_impl(int status, View reason, int version, Failure&) override {
    head = {.status = status, .reason = reason, .is_http10 = version == 10};
  }
  void on_field_impl(beast::http::field, View name, View value, Failure&) override {
    (head_done ? trailers : head.headers).Add(name, value);
  }
  void on_header_impl(Failure&) override { head_done = true; }
  void on_body_init_impl(const boost::optional<uint64_t>&, Failure&) override {}
  void on_chunk_header_impl(uint64_t, View, Failure&) override {}
  size_t on_body_impl(View bytes, Failure&) override { return take(bytes); }
  size_t on_chunk_body_impl(uint64_t, View bytes, Failure&) override { return take(bytes); }
  void on_finish_impl(Failure&) override { done = true; }

  // Returning less than was offered makes Beast leave the rest unconsumed: of 100 bytes offered to
  // a room of 60, 40 stay in the connection's buffer for the next Read.
  size_t take(std::string_view bytes) {
    const size_t count = bytes.copy(room.data(), room.size());
    room = room.subspan(count);
    return count;
  }
};

}  // namespace

std::string_view StatusText(int status) {
  const auto known = beast::http::int_to_status(status);
  return known == beast::http::status::unknown ? std::string_view() : std::string_view(obsolete_reason(known));
}

MessageReader::MessageReader(Connection& connection, Kind kind) : connection_(connection) {
  if (kind == Kind::kRequest) {
    parser_ = std::make_unique<BeastParser<true>>(false);
  } else {
    parser_ = std::make_unique<BeastParser<false>>(kind == Kind::kResponseWithoutBody);
  }
}

MessageReader::~MessageReader() = default;

MessageHead MessageReader::ReadHead(const Context& ctx) {
  while (!parser_->head_done) advance(ctx);
  return std::move(parser_->head);
}

// Stops at the first bytes that shrink `room`, so it may return fewer than asked. A chunk's size
// line shrinks nothing, and the loop goes on. Zero means that the message is done or `buffer` is
// empty.
size_t MessageReader::Read(const Context& ctx, std::span<char> buffer) {
  parser_->room = buffer;
  while (!parser_->done && !buffer.empty() && parser_->room.size() == buffer.size()) advance(ctx);
  return buffer.size() - parser_->room.size();
}

bool MessageReader::done() const { return parser_->done; }
bool MessageReader::keep_alive() const { return parser_->KeepAlive(); }
const Headers& MessageReader::trailers() const { return parser_->trailers; }

// Parses one element (the head, a chunk's size, a piece of the body), or reads more of it.
void MessageReader::advance(const Context& ctx) {
  // Starting from need_more sends an empty buffer straight to Fill below.
  beast::error_code error = beast::http::error::need_more;
  if (!connection_.buffered().empty()) {
    error = {};
    connection_.Consume(parser_->Put(connection_.buffered(), error));
  }
  if (!error) return;
  if (error == beast::http::error::header_limit) throw Error(ErrTooLarge).Wrap("HTTP head");
  if (error != beast::http::error::need_more) throw Error(ErrMalformed, "malformed HTTP message: " + error.message());
  if (connection_.buffered().size() > kMaxHeadBytes) throw Error(ErrTooLarge).Wrap("HTTP chunk head");
  if (connection_.Fill(ctx)) return;
  // A body that runs until the close is completed here, as PutEnd leads to on_finish_impl. For one
  // cut short `done` stays false, and that decides, not the error that PutEnd sets.
  if (parser_->head_done) parser_->PutEnd(error);
  if (!parser_->done) throw Error(ErrUnexpectedEof);
}

}  // namespace orvane::http
