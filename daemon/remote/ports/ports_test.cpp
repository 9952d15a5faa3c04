#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "http/testing/test_server.h"
#include "remote/ports/scanner.h"
#include "remote/ports/tunnel.h"

namespace orvane::remote {
namespace {

class Ports : public ::testing::Test {
 protected:
  void socket(const char* table, const char* address, const char* state, int inode, int pid) {
    proc.Append(table, fmt::format("0: {} 0:0 {} 0:0 0:0 0 0 0 {} 1\n", address, state, inode));
    MakeDirs(proc / fmt::format("{}/fd", pid));
    Symlink(fmt::format("socket:[{}]", inode), proc / fmt::format("{}/fd/{}", pid, inode));
  }
  std::vector<ListeningPort> listed() {
    return scanner.PortsOf("w", [] { return Scanner::Roots{{"w", 9000010}}; });
  }

  TempDir proc;
  FakeClock clock;
  Scanner scanner{proc.path(), clock};
};

TEST_F(Ports, FindsWhatAWindowsProcessesListenOn) {
  proc.Write("9000010/stat", "9000010 (sh) S 1 1");
  proc.Write("9000011/stat", "9000011 (a) b) S 9000010 1");
  proc.Write("9000012/stat", "9000012 (stranger) S 1 1");
  socket("net/tcp6", "00000000000000000000000001000000:1F90", "0A", 1, 9000011);
  socket("net/tcp", "0100007F:1F90", "0A", 2, 9000011);
  socket("net/tcp6", "00000000000000000000000000000000:0050", "0A", 3, 9000010);
  socket("net/tcp", "0501A8C0:0051", "0A", 4, 9000011);
  socket("net/tcp", "0100007F:0052", "01", 5, 9000011);
  socket("net/tcp", "00000000:0053", "0A", 6, 9000012);
  EXPECT_THAT(listed(), ElementsAre(ListeningPort{80, "sh"}, ListeningPort{8080, "a) b"}));
  EXPECT_EQ(scanner.ListenAddr(9000010, 8080), "127.0.0.1:8080");
  EXPECT_EQ(scanner.ListenAddr(9000010, 80), "[::1]:80");
  EXPECT_EQ(scanner.ListenAddr(9000010, 0x53), std::nullopt);

  socket("net/tcp", "00000000:0054", "0A", 7, 9000011);
  EXPECT_THAT(listed(), SizeIs(2));
  clock.Advance(2s);
  EXPECT_THAT(listed(), SizeIs(3));
  scanner.Exclude(80);
  EXPECT_THAT(listed(), SizeIs(2));
  EXPECT_EQ(scanner.ListenAddr(9000010, 80), std::nullopt);
}

// A busy machine's table holds tens of thousands of connections; what is not the kernel's own line is passed over.
TEST_F(Ports, FindsAListenerBehindManyConnections) {
  proc.Write("9000010/stat", "9000010 (sh) S 1 1");
  std::string table = std::string(4000, '0') + " 0A \n";
  for (int i = 0; i < 20'000; ++i) {
    table += fmt::format("{}: 0100007F:{:04X} 0100007F:1F90 01 0:0 0:0 0 0 0 {} 1\n", i, 1024 + i, 100'000 + i);
  }
  proc.Write("net/tcp", table);
  socket("net/tcp", "0100007F:1F91", "0A", 1, 9000010);
  EXPECT_THAT(listed(), ElementsAre(ListeningPort{8081, "sh"}));
}

TEST(Tunnel, ParsesOnlyWellFormedRequests) {
  http::Request request{.method = "GET", .headers = {{"Upgrade", "ORVANE-TCP"}, {"Connection", "keep-alive, Upgrade"}}};
  for (const char* rest : {"abc", "/5173", "abc/5173/x", "abc/0", "abc/65536", "abc/+1", "%zz/5173"}) {
    request.path = kTunnelPrefix + std::string(rest);
    EXPECT_FALSE(ParseTunnelRequest(request)) << rest;
  }
  request.path = TunnelPath({"a/b", 22});
  EXPECT_EQ(ParseTunnelRequest(request), (TunnelTarget{"a/b", 22}));
  request.headers.Remove("Connection");
  EXPECT_FALSE(ParseTunnelRequest(request));
}

TEST(Tunnel, TellsARefusalFromAFailure) {
  const http::TestServer refusing(http::Answering(404, "")), failing(http::Answering(502, ""));
  EXPECT_THAT([&] { DialTunnel(Patiently(), refusing.address(), {"w", 1}); }, ThrowsSentinel(ErrRefused));
  EXPECT_THAT(
      [&] {
        DialTunnel(Patiently(), failing.address(), {"w", 1});
      },
      ThrowsText("node tunnel: 502 Bad Gateway"));
}

// A node may send its first bytes in the same segment as its answer.
TEST(Tunnel, NoByteBehindTheAnswerIsLost) {
  Listener listener = Listener::Tcp("127.0.0.1:0");
  std::string asked;
  TaskGroup node;
  node.Go("node", [&](const Context& ctx) {
    http::Connection hub(listener.Accept(ctx).value());
    while (!asked.ends_with("\r\n\r\n")) {
      char byte = 0;
      if (hub.Read(ctx, {&byte, 1}) == 0) return;
      asked += byte;
    }
    hub.Write(ctx, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: orvane-tcp\r\n\r\nfirst");
    hub.socket().CloseWrite();
  });
  const auto tunnel = DialTunnel(Patiently(), listener.Address(), {"a b", 5173});
  EXPECT_EQ(ReadAll(Patiently(), *tunnel), "first");
  EXPECT_EQ(asked, fmt::format("GET /orvane.tcp/a%20b/5173 HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                               "Upgrade: orvane-tcp\r\n\r\n",
                               listener.Address()));
}

TEST(Tunnel, AHalfCloseIsPassedOnAndSilenceThenEndsIt) {
  auto left = Socket::Pair(), right = Socket::Pair();
  http::Connection a(std::move(left.second)), b(std::move(right.second));
  TaskGroup tasks;
  tasks.Go("splice", [&](const Context& ctx) { Splice(ctx, a, b, 100ms); });
  EXPECT_FALSE(tasks.Wait(Timeout(250ms))) << "there is no limit while both directions are open";
  left.first.Write({}, "question");
  left.first.CloseWrite();
  EXPECT_EQ(ReadAll(Patiently(), right.first), "question");
  EXPECT_TRUE(tasks.Wait(Patiently()));
}

}  // namespace
}  // namespace orvane::remote
