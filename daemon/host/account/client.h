// The account API of the product's backend. Thread-safe.
#pragma once

#include "host/account/token_store.h"
#include "http/client.h"

namespace orvane::host {

// The backend answered 401 or 403.
inline constexpr Sentinel ErrRejected{"backend rejected the request"};

class AccountClient {
 public:
  explicit AccountClient(std::string_view base_url) : base_url_(TrimRight(base_url, "/")) {}

  const std::string& base_url() const { return base_url_; }

  Credentials ExchangeCode(const Context& ctx, const std::string& code, const std::string& verifier) const;
  void Logout(const Context& ctx, const std::string& token) const;

 private:
  struct Answer {
    http::Headers headers;
    std::string body;
  };
  Answer call(const Context& ctx, const std::string& method, const std::string& path, http::Headers headers,
              std::string_view body) const;

  const std::string base_url_;
  const http::Client http_;
};

}  // namespace orvane::host
