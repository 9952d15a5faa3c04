#include "host/account/client.h"

#include "base/testing/testing.h"
#include "http/testing/test_server.h"

namespace orvane::host {
namespace {

// What the backend answers to an exchange, and what the sign-in then reports.
TEST(AccountClient, TakesOnlyAWholeAnswerWithAToken) {
  const struct {
    int status;
    bool token;
    std::string body;
    const char* error;
    bool rejected;
  } cases[] = {
      {200, false, R"({"user": {"email": "a@b.c"}})", "backend: exchange succeeded but no session token in response",
       false},
      {200, true, R"({"user": {"email": ")" + std::string(MiB, 'a') + R"("}})",
       "POST /user/api/v1/auth/exchange: decode body", false},
      {500, true, "  down for now \n", "backend: HTTP 500: down for now", false},
      {403, true, "closed", "backend: HTTP 403: closed", true},
      {401, true, "", "backend: HTTP 401: ", true},
  };
  for (const auto& c : cases) {
    const http::TestServer backend([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
      if (c.token) response.headers.Set("Grpc-Metadata-Authorization", "secret");
      response.Send(ctx, c.status, "application/json", c.body);
    });
    const AccountClient client(backend.url() + "//");
    EXPECT_THAT([&] { client.ExchangeCode(Patiently(), "code", "verifier"); }, ThrowsText(c.error)) << c.status;
    EXPECT_EQ(Try([&] { client.ExchangeCode(Patiently(), "code", "verifier"); })->Is(ErrRejected), c.rejected);
  }

  const http::TestServer backend([&](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    response.headers.Set("Grpc-Metadata-Authorization", "Bearer t");
    response.Send(ctx, 200, "application/json",
                  request.path == "/user/api/v1/auth/exchange"
                      ? R"({"user": {"id": "7", "username": "ann", "email": "a@b.c"}, "more": 1})"
                      : "");
  });
  const Credentials signed_in = AccountClient(backend.url()).ExchangeCode(Patiently(), "code", "verifier");
  EXPECT_EQ(signed_in.token, "Bearer t");
  EXPECT_EQ(signed_in.user_id + " " + signed_in.username + " " + signed_in.email, "7 ann a@b.c");
  EXPECT_EQ(backend.requests().at(0).body, R"({"code":"code","codeVerifier":"verifier"})");
}

}  // namespace
}  // namespace orvane::host
