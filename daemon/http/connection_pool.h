// Inside the client: opens connections and keeps the idle ones. Thread-safe.
#pragma once

#include <map>

#include "base/sync.h"
#include "base/url.h"
#include "http/client.h"

namespace orvane::http {

// The value of an Authorization header for the user and password in `url`.
std::string BasicAuthorization(const Url& url);

class ConnectionPool {
 public:
  explicit ConnectionPool(ClientOptions options) : options_(std::move(options)) {}

  // "http://host:port": which connections a URL may share.
  static std::string OriginOf(const Url& url);

  // An idle connection to the origin that is still open, or null.
  std::unique_ptr<Connection> TakeIdle(std::string_view origin);
  void PutIdle(std::string_view origin, std::unique_ptr<Connection> connection);
  // Closes every idle connection, to any origin.
  void CloseIdle();

  // Through a proxy, https gets a tunnel and http a connection to the proxy itself.
  std::unique_ptr<Connection> Dial(const Context& ctx, const Url& url, const std::optional<Url>& proxy);

  const ClientOptions& options() const { return options_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Instant since;
  };

  void startTls(const Context& ctx, Connection& connection, const std::string& host);

  const ClientOptions options_;
  Guarded<TlsConfig> tls_;  // made at the first need: reading the bundle takes a while
  Guarded<std::map<std::string, std::vector<Idle>, std::less<>>> idle_;
};

}  // namespace orvane::http
