#include "hub/bridges/forwards.h"

#include <netinet/in.h>
#include <sys/socket.h>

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

// The descriptor of this process's socket that listens on `port`.
int listenerOn(uint32_t port) {
  for (const DirEntry& entry : ListDir("/proc/self/fd")) {
    const int fd = ParseInt<int>(entry.name).value_or(-1);
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Once the kernel no longer lets its listener accept, every accept fails while a connection waits: the forward backs
// off, and 30 s later it is closed and no longer shown on the window.
TEST(Forwards, AListenerThatKeepsFailingIsClosedAfterThirtySeconds) {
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

    const Socket waiting = DialTcp(Timeout(10s), fmt::format("127.0.0.1:{}", local_port));
    if (::shutdown(listenerOn(local_port), SHUT_RD) != 0) std::_Exit(3);
    for (int second = 1; second < 30; ++second) {
      if (!clock.WaitForSleepers()) std::_Exit(4);
      clock.Advance(1s);
    }
    if (!clock.WaitForSleepers() || !forwarded()) std::_Exit(5);  // 29 s of failures: still trying
    clock.Advance(1s);
    if (!Eventually([&] { return !forwarded(); })) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "port forward: слушатель не принимает соединения, снимаю");
}

}  // namespace
}  // namespace orvane::hub
