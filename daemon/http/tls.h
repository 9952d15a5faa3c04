// TLS over a socket. Most code only meets it through an https URL given to http::Client.
#pragma once

#include <memory>

#include "base/env.h"
#include "base/net.h"

struct ssl_ctx_st;
struct ssl_st;

namespace orvane::http {

// Immutable once made; shared by sessions on any thread.
using TlsConfig = std::shared_ptr<ssl_ctx_st>;

// Verifies servers against SSL_CERT_FILE and SSL_CERT_DIR or, without them, the bundle of the system it runs on.
TlsConfig ClientTlsConfig(const Env& env);

// For one thread at a time. The socket outlives it.
class TlsSession : public Reader, public Writer {
 public:
  // Shakes hands: as a client that expects the certificate of `server_name`, or as the server when that is empty.
  TlsSession(const Context& ctx, Socket& socket, const TlsConfig& config, const std::string& server_name);

  size_t Read(const Context& ctx, std::span<char> buffer) override;
  void Write(const Context& ctx, std::string_view bytes) override;

 private:
  template <class Operation>
  int drive(const Context& ctx, Operation operation);
  void sendPending(const Context& ctx);
  bool receiveMore(const Context& ctx);

  Socket& socket_;
  std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
};

}  // namespace orvane::http
