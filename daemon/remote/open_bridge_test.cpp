#include "remote/open_bridge.h"

#include "base/testing/testing.h"
#include "http/testing/test_server.h"

namespace orvane::remote {
namespace {

TEST(OpenBridge, FindsOnlyALoopbackCallback) {
  const std::pair<const char*, int> cases[] = {
      {"redirect_uri=http%3A%2F%2Flocalhost%3A51121%2Fcb", 51121},
      {"redirect_url=http://127.0.0.1:1/&redirect_uri=http://evil.test:2/&redirect_uri=HTTP://localhost:3", 3},
      {"redirect_uri=http://192.168.1.5:8085/", 0},
      {"redirect_uri=http://localhost/", 0},
      {"redirect_uri=http://[::1]:8085/", 0}};
  for (const auto& [query, port] : cases) {
    EXPECT_EQ(CallbackOf(std::string("https://id.test/?") + query).value_or(Callback{}).port, port) << query;
  }
}

TEST(OpenBridge, DeliversWithinItsLimits) {
  const http::TestServer agent(http::Answering(200, std::string(MiB + 1, 'x')));
  api::RelayHttpRequest request;
  request.set_port(*ParseInt(SplitHostPort(agent.address()).port));
  for (const char* path : {"", "cb", "//evil.test/", "@evil.test/"}) {
    request.set_path(path);
    EXPECT_THAT([&] { Deliver(Patiently(), request); }, ThrowsText("bad path"));
  }
  request.set_path("/cb?code=1");
  *request.mutable_headers() = PackHeaders({{"Host", "localhost:1"}, {"Connection", "X-Hop"}, {"X-Hop", "1"}});
  EXPECT_THAT([&] { Deliver(Patiently(), request); }, ThrowsSentinel(ErrBodyTooLarge));
  ASSERT_THAT(agent.requests(), SizeIs(1));
  EXPECT_EQ(agent.requests()[0].headers.Get("Host"), "localhost:1");
  EXPECT_FALSE(agent.requests()[0].headers.Has("X-Hop"));
}

}  // namespace
}  // namespace orvane::remote
