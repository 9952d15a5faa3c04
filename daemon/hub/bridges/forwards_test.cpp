#include "hub/bridges/forwards.h"

#include <sys/resource.h>
#include <unistd.h>

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "http/server.h"
#include "node/client.h"

namespace orvane::hub {
namespace {

constexpr uint32_t kPort = 8080;

// The remote node: one running window, which listens on kPort.
class Windows final : public rpc::SessionService {
 public:
  Windows() {
    window.set_id("w1");
    window.set_state(api::SESSION_STATE_RUNNING);
    window.add_ports()->set_port(kPort);
  }
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest&) override {
    api::ListSessionsResponse response;
    *response.add_sessions() = window;
    return response;
  }
  api::Session window;
};

http::Router routes(Windows& windows) {
  http::Router router;
  rpc::MountSessionService(router, windows);
  return router;
}

// The lowest descriptor that is free now becomes the last that may be opened. Returns the limits as they were.
rlimit allowOneMoreDescriptor() {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  const int lowest_free = ::dup(STDERR_FILENO);
  const rlimit limit{static_cast<rlim_t>(lowest_free) + 1, before.rlim_max};
  ::close(lowest_free);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
  return before;
}

// With no descriptor to spare, every accept fails while a connection waits: the forward backs off, and 30 s later it is
// closed, its local port free again and no longer shown on the window.
TEST(Forwards, AListenerThatKeepsFailingIsClosedAfterThirtySeconds) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own, which a process without a descriptor to spare
  // cannot open, so it reports every virtual call there as one on a bad object.
  GTEST_SKIP() << "needs a process without a spare descriptor, where the sanitizers cannot run";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    Windows windows;
    http::Server server{Listener::Tcp("127.0.0.1:0"), routes(windows)};
    node::Node local;
    Core core{local, {}, "dev"};
    core.nodes.AddRemote("n1", node::Client::New(fmt::format("http://{}", server.address())));
    core.routes.RememberSession("n1", windows.window);
    FakeClock clock;
    Forwards forwards(core, clock);

    api::ForwardPortRequest request;
    request.set_session_id("w1");
    request.set_port(kPort);
    const uint32_t local_port = forwards.Open(Timeout(10s), request).local_port();
    const auto forwarded = [&] {
      Sessions listed;
      *listed.Add() = windows.window;
      forwards.Mark(listed);
      return listed[0].ports(0).forwarded_port() == local_port;
    };

    const rlimit before = allowOneMoreDescriptor();
    const Socket waiting = DialTcp(Timeout(10s), fmt::format("127.0.0.1:{}", local_port));
    for (int second = 1; second < 30; ++second) {
      if (!clock.WaitForSleepers()) std::_Exit(4);
      clock.Advance(1s);
    }
    if (!clock.WaitForSleepers() || !forwarded()) std::_Exit(5);  // 29 s of failures: still trying
    clock.Advance(1s);
    if (!Eventually([&] { return !forwarded(); })) std::_Exit(6);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (!Try([&] { Listener::Tcp(fmt::format("127.0.0.1:{}", local_port)); })) std::_Exit(0);
    std::_Exit(7);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "port forward: слушатель не принимает соединения, снимаю");
}

}  // namespace
}  // namespace orvane::hub
