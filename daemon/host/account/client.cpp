#include "host/account/client.h"

namespace orvane::host {
namespace {

constexpr Duration kRequestLimit = 10s;
constexpr size_t kMaxAnswerBytes = MiB;

struct Exchanged {
  struct Profile {
    std::string id, username, email;
    void Fields(json::Fields& field) {
      field("id", id);
      field("username", username);
      field("email", email);
    }
  } user;
  void Fields(json::Fields& field) { field("user", user); }
};

}  // namespace

Credentials AccountClient::ExchangeCode(const Context& ctx, const std::string& code,
                                        const std::string& verifier) const {
  const std::string path = "/user/api/v1/auth/exchange";
  const Answer answer = call(ctx, "POST", path, {{"Content-Type", "application/json"}},
                             json::Encode(json::Object{{"code", code}, {"codeVerifier", verifier}}));
  const Exchanged exchanged = Wrapping(fmt::format("POST {}: decode body", path), [&] {
    return json::Decode<Exchanged>(FirstNonEmpty({answer.body, "{}"}));
  });
  const std::string token(answer.headers.Get("Grpc-Metadata-Authorization"));
  if (token.empty()) throw Error("backend: exchange succeeded but no session token in response");
  return {token, exchanged.user.email, exchanged.user.username, exchanged.user.id, Now()};
}

void AccountClient::Logout(const Context& ctx, const std::string& token) const {
  call(ctx, "DELETE", "/user/api/v1/logout", {{"Authorization", "Bearer " + token}}, "");
}

AccountClient::Answer AccountClient::call(const Context& ctx, const std::string& method, const std::string& path,
                                          http::Headers headers, std::string_view body) const {
  const Context limit = ctx.WithTimeout(kRequestLimit);
  const std::string what = method + " " + path;
  auto response = Wrapping(what, [&] { return http_.Do(limit, {method, base_url_ + path, std::move(headers), body}); });
  std::string text = Wrapping(what + ": read body", [&] { return ReadAll(limit, response, kMaxAnswerBytes); });
  if (response.ok()) return {response.headers, std::move(text)};
  const Error error("backend: HTTP {}: {}", response.status, Trim(text));
  throw response.status == 401 || response.status == 403 ? error.WithSentinel(ErrRejected) : error;
}

}  // namespace orvane::host
