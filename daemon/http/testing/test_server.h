// A loopback HTTP server for tests, plain or with TLS, that remembers what it was asked. Thread-safe.
#pragma once

#include <vector>

#include "base/env.h"
#include "http/server.h"

namespace orvane::http {

class TestServer {
 public:
  enum class Scheme { kHttp, kHttps };

  struct Received {
    std::string method, path, query, peer;
    Headers headers;
    std::string body;
  };

  // The body is read whole before `handler` runs, which can still read it.
  explicit TestServer(Handler handler, Scheme scheme = Scheme::kHttp);
  ~TestServer();

  // "http://127.0.0.1:<port>" and `path`.
  std::string url(std::string_view path = "") const;
  const std::string& address() const { return server_.address(); }

  // SSL_CERT_FILE, for a client or a program that is to trust this server as "127.0.0.1" or "orvane.test".
  Env TrustEnv() const;

  std::vector<Received> requests() const { return requests_.Copy(); }

 private:
  Path certificate_dir_;  // empty without TLS
  Guarded<std::vector<Received>> requests_;
  Server server_;
};

// A handler with one answer for everything.
Handler Answering(int status, std::string body, std::string content_type = "text/plain");

}  // namespace orvane::http
