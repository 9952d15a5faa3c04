// An HTTP/1.1 client with kept-alive connections, verified TLS and the environment's proxy. It adds no Accept-Encoding,
// decodes nothing and sets no overall time limit: that is the context's. Thread-safe; copies share their connections.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/env.h"
#include "base/url.h"
#include "http/http1.h"

namespace orvane::http {

class ConnectionPool;

// With these the request never left: ErrDial (with ErrDns when the name did not resolve, and with ErrDeadlineExceeded
// when time ran out) and this one.
inline constexpr Sentinel ErrTlsHandshakeTimeout{"TLS handshake timeout"};

struct ClientOptions {
  int max_redirects = 0;  // with 0, a redirect is an answer like any other
  Duration dial_timeout = 30s;
  Duration tls_handshake_timeout = 10s;
  std::string user_agent = "orvaned";  // for a request without one; empty adds none
  Env env = CurrentEnv();              // for ProxyFor and ClientTlsConfig
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a Host here holds over the URL's
  std::string_view body;
  // In place of `body`: sent as it is read, in chunks unless `headers` has a Content-Length.
  Reader* body_stream = nullptr;
};

// A request to send again and again with other bodies, as a generated client sends its calls: its URL, its proxy and
// its head are worked out once, by Client::Prepare. A plain value, for any thread.
class PreparedRequest {
 private:
  friend class Client;
  Url url_;
  std::optional<Url> proxy_;
  std::string origin_;  // whose idle connections it may take
  std::string head_;    // the request line and the fields, each line ended, less the framing
  bool repeatable_ = false;
  bool without_body_ = false;    // the answer to a HEAD
  bool counts_nothing_ = false;  // even an empty body is announced
};

// A field that one sending adds to a prepared request's.
struct FieldView {
  std::string_view name, value;
};

// A field that tells the server how long the call has left, in whole milliseconds rounded up, worked out for each
// attempt as its head leaves: a connection that took long to get does not leave the server more time than the client
// has. Left out when the context has no deadline, or more than `max_ms` left.
struct TimeLeftField {
  std::string_view name;
  int64_t max_ms = std::numeric_limits<int64_t>::max();
};

// An answer whose head has arrived; read the body from it. For one thread. Its connection is used again once the body
// has been read to its end, and closed when it is dropped before that.
class Response : public Reader {
 public:
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  // One given up before its end resets its connection, so that the server learns that the call was abandoned.
  ~Response() override;

  size_t Read(const Context& ctx, std::span<char> buffer) override;

  // Complete once the body has been read.
  const Headers& trailers() const { return reader_->trailers(); }

  // After a 101: the connection, with any bytes that followed the head.
  std::unique_ptr<Connection> TakeConnection() { return std::move(connection_); }

  bool ok() const { return status / 100 == 2; }
  // "404 Not Found"
  std::string StatusLine() const { return fmt::format("{} {}", status, reason); }

  int status = 0;
  std::string reason;
  Headers headers;

 private:
  friend class Client;
  void readHead(const Context& ctx, MessageReader::Kind kind);
  void recycleIfDone();

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<MessageReader> reader_;
  std::shared_ptr<ConnectionPool> pool_;  // where the connection goes back to once the body has been read
  std::string origin_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Any status is an answer. Throws when there is none, as in `Get "<url>": dial tcp ...`.
  Response Do(const Context& ctx, const ClientRequest& request) const;
  Response Get(const Context& ctx, std::string url) const { return Do(ctx, {.url = std::move(url)}); }

  // The same without following redirects, and with the bare cause as the error: for a proxy.
  Response RoundTrip(const Context& ctx, const ClientRequest& request) const;

  // Throws what RoundTrip would for the request's URL and proxy. Its body and Content-Length are left out.
  PreparedRequest Prepare(const ClientRequest& request) const;
  // RoundTrip for `prepared` with this body and these fields as well.
  Response RoundTrip(const Context& ctx, const PreparedRequest& prepared, std::string_view body,
                     std::span<const FieldView> more = {}, std::optional<TimeLeftField> time_left = {}) const;

  // Closes the kept-alive connections that wait for a request, as when their server is known to have gone: a server
  // that was killed may not yet have had its end closed, and an idle connection then looks alive. A request sent on
  // one would be lost, and only a request that is harmless twice is sent again. The copies' too; those in use stay.
  void CloseIdleConnections() const;

 private:
  struct Outgoing;
  Response exchange(const Context& ctx, const PreparedRequest& prepared, const Outgoing& outgoing) const;

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace orvane::http
