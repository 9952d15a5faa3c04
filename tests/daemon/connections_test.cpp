#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "http/body_pace.h"
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "korvel/v0/automation.rpc.h"
#include "rpc/envelope.h"
#include "rpc/status.h"
#include "test_daemon.h"

namespace orvane {
namespace {

using http::Connection;
using http::Http2TestClient;

constexpr std::string_view kHandshake = R"({"clientProtocol": 1})";
constexpr uint32_t kCancel = 8;
constexpr std::string_view kSendInput = "/korvel.v0.SessionService/SendInput";

// A StageFiles request in JSON, of one file of `bytes` bytes for `window`.
std::string stageTo(const std::string& window, size_t bytes) {
  return fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "a", "data": "{}"}}]}})", window,
                     Base64(std::string(bytes, 'u')));
}

// A SendInput request in JSON.
std::string inputTo(const std::string& window, const std::string& text) {
  api::SendInputRequest request;
  request.set_session_id(window);
  request.set_data(text);
  return rpc::ToJson(request);
}

// Sends one such request on `client`'s connection and gives its answer's status.
int sendInputOn(Http2TestClient& client, std::string request) {
  return client.Finish(Patiently(), client.Post(std::string(kSendInput), "application/json", std::move(request)))
      .status;
}

std::string handshakeRequest(const TestDaemon& daemon) {
  return fmt::format(
      "POST /korvel.v0.EventService/Handshake HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      daemon.address(), kHandshake.size(), kHandshake);
}

// The status of the next answer, its body read.
int answerOn(Connection& connection) {
  http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
  const int status = answer.ReadHead(Patiently()).status;
  ReadAll(Patiently(), answer);
  return status;
}

// A call's head, and of its body of `body_bytes` no more than `sent`.
std::string slowHandshake(const TestDaemon& daemon, size_t body_bytes, std::string_view sent) {
  return fmt::format(
      "POST /korvel.v0.EventService/Handshake HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      daemon.address(), body_bytes, sent);
}

// A daemon under a descriptor limit of its own.
void startWithDescriptors(TestDaemon& daemon, int descriptors) {
  daemon.options().program = daemon.home().Script(
      "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", descriptors, BuiltProgram("bin/orvaned")));
  daemon.Start();
}

// Subscriptions over HTTP/1.1, each on a connection of its own, that hold the places of long calls.
std::vector<std::unique_ptr<Connection>> subscriptions(const TestDaemon& daemon, int count) {
  const std::string subscribe = std::string(4, '\0') + '\2' + "{}";
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(std::make_unique<Connection>(DialTcp(Patiently(), daemon.address())));
    held.back()->Write(Patiently(),
                       fmt::format("POST /korvel.v0.EventService/Subscribe HTTP/1.1\r\nHost: {}\r\n"
                                   "Content-Type: application/connect+json\r\nContent-Length: {}\r\n\r\n{}",
                                   daemon.address(), subscribe.size(), subscribe));
    const int status =
        http::MessageReader(*held.back(), http::MessageReader::Kind::kResponse).ReadHead(Patiently()).status;
    if (status != 200) throw Error("subscription {} answered {}", i, status);
  }
  return held;
}

// A daemon that waits this long for a body before it must come at the minimum rate.
constexpr std::string_view kBodyGrace = "ORVANE_API_BODY_GRACE=300ms";

// Keep-alive connections that each made one call, as a browser or the app holds them: more than the daemon has
// descriptors for, two for each.
TEST(Connections, LeaveRoomForCallsAndWindowsHoweverManyClientsHold) {
  constexpr int kDaemonDescriptors = 512, kHeld = 400;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string request = handshakeRequest(daemon);
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Connection>(DialTcp(Patiently(), daemon.address())));
    held.back()->Write(Patiently(), request);
    ASSERT_EQ(answerOn(*held.back()), 200) << i;
  }

  daemon.Handshake();
  const std::string window = daemon.CreateWindow({"sh", "-c", "echo ready"});
  EXPECT_THAT(daemon.OutputUntil(window, "ready"), HasSubstr("ready"));
  // The longest idle made room for the others; the latest are still served.
  EXPECT_FALSE(held.front()->Fill(Patiently()));
  held.back()->Write(Patiently(), request);
  EXPECT_EQ(answerOn(*held.back()), 200);
}

TEST(Connections, AreClosedOnceIdleForTheIdleTime) {
  const TestDaemon daemon({.env = {"ORVANE_API_IDLE_TIMEOUT=300ms"}});
  Connection kept(DialTcp(Patiently(), daemon.address()));
  kept.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(kept), 200);
  EXPECT_FALSE(kept.Fill(Patiently()));

  // On HTTP/2, idle is without a stream, however often the client pings.
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const int32_t id = client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
  client.Finish(Patiently(), id);
  EXPECT_EQ(client.stream(id).status, 200);
  const Context patiently = Patiently();
  while (!client.ended()) {
    const int pongs = client.pongs();
    client.Ping();
    client.Exchange(patiently, [&] { return client.pongs() > pongs; });
  }
}

// An HTTP/1.1 client is told how long an idle connection stays, in whole seconds that it does not outlast, so that it
// sends no call as the connection closes; not on one that closes after the answer.
TEST(Connections, TellHttp1ClientsHowLongAnIdleConnectionStays) {
  const TestDaemon daemon({.env = {"ORVANE_API_IDLE_TIMEOUT=2900ms"}});
  const std::string request = handshakeRequest(daemon);
  const std::string closing = std::string(Cut(request, "\r\n").before) + "\r\nConnection: close" +
                              std::string(request.substr(request.find("\r\n")));
  const struct {
    std::string request;
    const char* hint;
  } cases[] = {{request, "timeout=2"}, {closing, ""}};
  for (const auto& c : cases) {
    Connection connection(DialTcp(Patiently(), daemon.address()));
    connection.Write(Patiently(), c.request);
    http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
    const http::MessageHead head = answer.ReadHead(Patiently());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Keep-Alive"), c.hint) << c.request;
  }
}

// An HTTP/2 connection that closes as idle says so in two steps, and serves a request that crossed the first.
TEST(Connections, ServeAnHttp2RequestThatCrossesTheIdleClose) {
  const TestDaemon daemon({.env = {"ORVANE_API_IDLE_TIMEOUT=300ms"}});
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const auto handshake = [&] {
    return client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
  };
  const int32_t first = handshake();
  client.Finish(Patiently(), first);
  ASSERT_EQ(client.stream(first).status, 200);
  ASSERT_TRUE(client.AwaitInput(Patiently()));
  const int32_t crossing = handshake();
  client.Finish(Patiently(), crossing);
  EXPECT_EQ(client.stream(crossing).status, 200);
  EXPECT_EQ(client.stream(crossing).error, 0u);
  client.Exchange(Patiently(), [&] { return client.ended(); });
  EXPECT_TRUE(client.went_away());
}

// A gRPC client reads only now and then while it has no call under way, and sends its next call before it reads what
// came meanwhile: an HTTP/2 connection that has closed as idle in the meantime still serves that call, since it names
// the last stream that it serves only once its client has answered the PING behind its first notice.
TEST(Connections, ServeAnHttp2CallSentBeforeItsClientReadTheIdleClose) {
  constexpr size_t kPingBytes = 17, kGoAwayBytes = 17;
  const TestDaemon daemon({.env = {"ORVANE_API_IDLE_TIMEOUT=300ms"}});
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const auto handshake = [&] {
    return client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
  };
  const int32_t first = handshake();
  client.Finish(Patiently(), first);
  ASSERT_EQ(client.stream(first).status, 200);
  // The PING that asks whether it reads, then the notice and its PING, all unread.
  ASSERT_TRUE(Eventually([&] { return client.Unread() >= 2 * kPingBytes + kGoAwayBytes; }));
  Context().Sleep(2s);  // a look every few seconds
  const int32_t next = handshake();
  client.Finish(Patiently(), next);
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_EQ(client.stream(next).error, 0u);
  client.Exchange(Patiently(), [&] { return client.ended(); });
  EXPECT_TRUE(client.went_away());
}

// Calls that last (subscriptions here, each of which stays open and opens with an event) from more clients than the
// daemon has room for, on both versions of the protocol: those beyond what long calls may hold are refused at once and
// clearly, and short calls are still answered, on a new connection and on the one that holds the most streams.
TEST(Connections, LongCallsLeaveRoomForShortOnes) {
  // Room for 21 connections and 32 streams, of which long calls may hold 15.
  constexpr int kDaemonDescriptors = 256, kOverHttp1 = 30, kOverHttp2 = 40;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string subscribe = std::string(4, '\0') + '\2' + "{}";
  std::vector<Socket> held;
  for (int i = 0; i < kOverHttp1; ++i) {
    held.push_back(DialTcp(Patiently(), daemon.address()));
    held.back().Write(Patiently(), fmt::format("POST /korvel.v0.EventService/Subscribe HTTP/1.1\r\nHost: {}\r\n"
                                               "Content-Type: application/connect+json\r\nContent-Length: {}\r\n\r\n{}",
                                               daemon.address(), subscribe.size(), subscribe));
  }
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  std::vector<int32_t> ids;
  for (int i = 0; i < kOverHttp2; ++i) {
    ids.push_back(client.Post("/korvel.v0.EventService/Subscribe", "application/connect+json", subscribe));
  }
  const auto settled = [&](int32_t id) { return client.stream(id).status != 0 || client.stream(id).closed; };
  client.Exchange(Patiently(), [&] { return std::all_of(ids.begin(), ids.end(), settled); });
  int open = 0, exhausted = 0;
  for (const int32_t id : ids) {
    const auto& stream = client.stream(id);
    open += stream.status == 200 && !stream.closed;
    exhausted += stream.closed && Contains(stream.body, R"("code":"resource_exhausted")");
  }
  EXPECT_LE(open, 15);
  EXPECT_GE(exhausted, kOverHttp2 - 15 - (kOverHttp2 - static_cast<int>(client.AnnouncedStreams())));
  EXPECT_GE(exhausted, 1);

  const int32_t handshake =
      client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
  client.Finish(Patiently(), handshake);
  EXPECT_EQ(client.stream(handshake).status, 200);
  EXPECT_FALSE(client.ended());
  daemon.Handshake();
  const std::string window = daemon.CreateWindow({"cat"});
  EXPECT_EQ(daemon.Window(window).id(), window);
  daemon.Type(window, "typed\n");
}

// A node's tunnels to the ports of its windows may last for hours: more of them than there is room for are refused at
// once, and short calls still find their room.
TEST(Connections, TunnelsToAWindowsPortLeaveRoomForShortCalls) {
  constexpr int kDaemonDescriptors = 256, kTunnels = 25;  // room for 21 connections, of which long calls may hold 15
  TestDaemon node({.args = {"--role", "node"}, .start = false});
  startWithDescriptors(node, kDaemonDescriptors);
  const uint16_t port = Listener::Tcp("127.0.0.1:0").Port();
  const std::string window =
      node.CreateWindow({"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", port), "EXEC:cat"});
  ASSERT_TRUE(Eventually([&] { return node.Window(window).ports_size() == 1; }));
  std::vector<Socket> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(DialTcp(Patiently(), node.address()));
    tunnels.back().Write(Patiently(),
                         fmt::format("GET /orvane.tcp/{}/{} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                                     "Upgrade: orvane-tcp\r\n\r\n",
                                     window, port, node.address()));
  }
  Connection call(DialTcp(Patiently(), node.address()));
  call.Write(Patiently(), handshakeRequest(node));
  EXPECT_EQ(answerOn(call), 200);
  int open = 0, refused = 0;
  for (Socket& tunnel : tunnels) {
    char head[12] = {};
    for (size_t got = 0; got < sizeof head;) got += tunnel.Read(Patiently(), std::span(head).subspan(got));
    open += std::string_view(head, sizeof head) == "HTTP/1.1 101";
    refused += std::string_view(head, sizeof head) == "HTTP/1.1 429";
  }
  EXPECT_LE(open, 15);
  EXPECT_EQ(open + refused, kTunnels);
}

TEST(Connections, CloseWhenABodyComesTooSlowly) {
  const TestDaemon daemon({.env = {std::string(kBodyGrace)}});
  Connection stalled(DialTcp(Patiently(), daemon.address()));
  stalled.Write(Patiently(), slowHandshake(daemon, 20, "{"));
  EXPECT_EQ(answerOn(stalled), 408);
  EXPECT_FALSE(stalled.Fill(Patiently()));

  Socket dripping = DialTcp(Patiently(), daemon.address());
  dripping.Write(Patiently(), slowHandshake(daemon, 1000, ""));
  while (!Poll(Timeout(20ms), dripping.fd(), POLLIN) && !Try([&] { dripping.Write(Patiently(), " "); })) continue;
  EXPECT_THAT(ReadAll(Patiently(), dripping), StartsWith("HTTP/1.1 408 "));

  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const int32_t id = client.Begin("/korvel.v0.EventService/Handshake", {{"content-type", "application/json"}}, "{");
  client.Finish(Patiently(), id);
  EXPECT_EQ(client.stream(id).error, kCancel);
}

// Connections that each sent a head and a byte of the body, more than the daemon has room for, and then nothing more.
TEST(Connections, AnswerACallWhileSlowBodiesFillTheCap) {
  constexpr int kDaemonDescriptors = 512, kSlow = 80;  // room for 42 connections
  TestDaemon daemon({.env = {std::string(kBodyGrace)}, .start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<Socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(DialTcp(Patiently(), daemon.address()));
    slow.back().Write(Patiently(), slowHandshake(daemon, 20, "{"));
  }
  Connection call(DialTcp(Patiently(), daemon.address()));
  call.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(call), 200);
}

// More connections than there is room for, each of which sends a part of its head, or a head and a part of its body,
// and then nothing more: heads that are still coming make room for a newcomer, and bodies that come slowly hold only
// the places of long calls, so a short call on a new connection is answered before any of the heads has used up its
// time.
TEST(Connections, AnswerACallWhileSlowHeadsAndBodiesFillTheCap) {
  constexpr int kDaemonDescriptors = 256, kSlowHeads = 20, kSlowBodies = 20;  // room for 21 connections, 15 long calls
  TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=5m"}, .start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<Socket> heads, bodies;
  for (int i = 0; i < kSlowHeads + kSlowBodies; ++i) {
    const bool head = i % 2 == 0;
    (head ? heads : bodies).push_back(DialTcp(Patiently(), daemon.address()));
    const std::string request = slowHandshake(daemon, 20, "{");
    (head ? heads : bodies)
        .back()
        .Write(Patiently(), head ? request.substr(0, request.find("Content-Length")) : request);
  }
  Connection call(DialTcp(Patiently(), daemon.address()));
  call.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(call), 200);
  // What has come on each head by now, without waiting: those that made room were closed without an answer, and none
  // has been told that its time is up.
  int closed = 0;
  for (Socket& head : heads) {
    pollfd watched{head.fd(), POLLIN, 0};
    if (::poll(&watched, 1, 0) != 1) continue;
    char answer[16] = {};
    size_t got = 0;
    Try([&] { got = head.Read(Patiently(), answer); });
    closed += got == 0;
    EXPECT_THAT(answer, Not(StartsWith("HTTP/1.1 408")));
  }
  EXPECT_GT(closed, 0) << "no head made room for the call";
}

// The same over HTTP/2, where each connection holds one stream whose body comes slowly: the streams beyond what long
// calls may hold are reset, and their connections, left without a stream, make room for a newcomer.
TEST(Connections, AnswerACallWhileSlowHttp2BodiesFillTheCap) {
  constexpr int kDaemonDescriptors = 256, kSlowBodies = 25;  // room for 21 connections, 15 long calls
  TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=5m"}, .start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<std::unique_ptr<Http2TestClient>> bodies;
  for (int i = 0; i < kSlowBodies; ++i) {
    bodies.push_back(std::make_unique<Http2TestClient>(DialTcp(Patiently(), daemon.address())));
    bodies.back()->Begin("/korvel.v0.EventService/Handshake", {{"content-type", "application/json"}}, "{");
    bodies.back()->Exchange(Patiently(), [] { return true; });
  }
  Connection call(DialTcp(Patiently(), daemon.address()));
  call.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(call), 200);
}

// Hundreds of calls at once on one HTTP/2 connection, their heads first and then their bodies, as nghttp2 sends them:
// the connection's thread starts the handlers of the first ones before it reads the bodies that follow, and the time
// that takes is the server's, not the bodies', however short the grace that they have.
TEST(Connections, TakeTheBodiesOfManyHttp2CallsThatCameBehindTheirHeads) {
  constexpr int kCalls = 400;
  const TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=10ms"}});
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  std::vector<int32_t> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake)));
  }
  client.Exchange(Patiently(),
                  [&] { return std::ranges::all_of(calls, [&](int32_t id) { return client.stream(id).closed; }); });
  for (const int32_t id : calls) {
    const auto& call = client.stream(id);
    EXPECT_EQ(call.status, 200) << "call " << id << ": reset with " << call.error << call.body;
  }
}

// A flood of connections, several times what there is room for, each of which sends a head and a byte of its body and
// then nothing more, on either version of the protocol: a body that waits without a long call's place holds the room of
// short calls only until a newcomer needs it, so a short call on a new connection is answered while the flood still
// waits, whatever its size.
TEST(Connections, AnswerACallWhileAFloodOfSlowBodiesComes) {
  // Room for 21 connections, 15 long calls. The newcomer waits in the listener's queue behind every connection of the
  // flood, and a sanitiser's build starts the threads of each far more slowly: a smaller flood there, still five times
  // the room.
#ifdef ORVANE_SANITIZED
  constexpr int kDaemonDescriptors = 256, kSlowBodies = 100;
#else
  constexpr int kDaemonDescriptors = 256, kSlowBodies = 300;
#endif
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=5m"}, .start = false});
    startWithDescriptors(daemon, kDaemonDescriptors);
    std::vector<Socket> over_http1;
    std::vector<std::unique_ptr<Http2TestClient>> over_http2;
    for (int i = 0; i < kSlowBodies; ++i) {
      if (http2) {
        over_http2.push_back(std::make_unique<Http2TestClient>(DialTcp(Patiently(), daemon.address())));
        over_http2.back()->Begin("/korvel.v0.EventService/Handshake", {{"content-type", "application/json"}}, "{");
        over_http2.back()->Exchange(Patiently(), [] { return true; });
      } else {
        over_http1.push_back(DialTcp(Patiently(), daemon.address()));
        over_http1.back().Write(Patiently(), slowHandshake(daemon, 20, "{"));
      }
    }
    if (http2) {
      Http2TestClient client(DialTcp(Patiently(), daemon.address()));
      const int32_t id = client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
      client.Finish(Patiently(), id);
      EXPECT_EQ(client.stream(id).status, 200);
    } else {
      Connection call(DialTcp(Patiently(), daemon.address()));
      call.Write(Patiently(), handshakeRequest(daemon));
      EXPECT_EQ(answerOn(call), 200);
    }
  }
}

// A flood of connections, many times what there is room for, that send nothing at all: those just accepted may wait a
// moment for their requests, but no more than half the places, so the flood goes through and a short call on a new
// connection is answered.
TEST(Connections, AnswerACallWhileAFloodOfSilentConnectionsComes) {
  constexpr int kDaemonDescriptors = 256, kSilent = 600;  // room for 21 connections
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<Socket> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(DialTcp(Patiently(), daemon.address()));
  const auto started = std::chrono::steady_clock::now();
  Connection call(DialTcp(Patiently(), daemon.address()));
  call.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(call), 200);
  fmt::print("a call behind {} silent connections answered in {:.3f} s\n", kSilent,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// HTTP/2 connections that made a call and then read nothing more, so that they never answer the PING of a closing,
// fill the cap: each newcomer in turn takes the place of one of them as soon as it has been told to go.
TEST(Connections, TakeThePlaceOfAnHttp2ConnectionOnceItIsToldToGo) {
  constexpr int kDaemonDescriptors = 512, kRoom = 42, kNewcomers = 2 * kRoom;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<std::unique_ptr<Http2TestClient>> quiet;
  for (int i = 0; i < kRoom; ++i) {
    quiet.push_back(std::make_unique<Http2TestClient>(DialTcp(Patiently(), daemon.address())));
    const int32_t id =
        quiet.back()->Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
    quiet.back()->Exchange(Patiently(), [&] { return quiet.back()->stream(id).closed; });
    ASSERT_EQ(quiet.back()->stream(id).status, 200);
  }
  // One patience for them all: each once waited a second or two for the place that it took.
  const Context patiently = Patiently();
  std::vector<std::unique_ptr<Connection>> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.push_back(std::make_unique<Connection>(DialTcp(patiently, daemon.address())));
    newcomers.back()->Write(patiently, handshakeRequest(daemon));
    http::MessageReader answer(*newcomers.back(), http::MessageReader::Kind::kResponse);
    ASSERT_EQ(answer.ReadHead(patiently).status, 200) << i;
    ReadAll(patiently, answer);
  }
}

// An HTTP/2 frame.
std::string http2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string frame;
  for (const int shift : {16, 8, 0}) frame += static_cast<char>(payload.size() >> shift);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (const int shift : {24, 16, 8, 0}) frame += static_cast<char>(stream >> shift);
  return frame.append(payload);
}

// A call in JSON on an HTTP/2 connection of its own whose client lets the server send no byte of any answer's body
// (its settings shut every stream's window) and never opens it: returns once the answer's head has come.
Socket callBehindAShutWindow(const TestDaemon& daemon, const std::string& path, std::string_view body) {
  using namespace std::string_literals;
  constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kEndStream = 1, kEndHeaders = 4;
  const std::string type = "application/json";
  // :method POST and :scheme http from the static table, :path and :authority as literals of its names, and the
  // content-type as a literal of its own.
  const std::string block = "\x83\x86\x04"s + static_cast<char>(path.size()) + path + '\x01' +
                            static_cast<char>(daemon.address().size()) + daemon.address() + "\0\x0c"s + "content-type" +
                            static_cast<char>(type.size()) + type;
  Socket socket = DialTcp(Patiently(), daemon.address());
  socket.Write(Patiently(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s +
                                http2Frame(kSettings, 0, 0, "\0\4\0\0\0\0"s) +  // SETTINGS_INITIAL_WINDOW_SIZE 0
                                http2Frame(kHeaders, kEndHeaders, 1, block) + http2Frame(kData, kEndStream, 1, body));
  std::string input;
  char buffer[16 * KiB];
  while (true) {
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(input[i])); };
    if (const size_t size = input.size() < 9 ? 0 : 9 + (byte(0) << 16 | byte(1) << 8 | byte(2));
        size > 0 && input.size() >= size) {
      if (byte(3) == kHeaders && byte(8) == 1) return socket;
      input.erase(0, size);
      continue;
    }
    const size_t count = socket.Read(Patiently(), buffer);
    if (count == 0) throw Error("the connection ended before the answer's head");
    input.append(buffer, count);
  }
}

// Windows that ListSessions answers with their notes in about 100 KB: more than a handler leaves queued.
void addNotedWindows(TestDaemon& daemon, int count) {
  for (int i = 0; i < count; ++i) {
    api::SetSessionNoteRequest note;
    note.set_session_id(daemon.CreateWindow({"/bin/sh", "-c", "sleep 1000"}));
    note.set_note(std::string(4000, 'n'));
    daemon.sessions().SetSessionNote(Patiently(), note);
  }
}

// HTTP/2 connections that each made a call and then never let the daemon send its answer, their windows shut, fill the
// cap: each newcomer in turn takes the place of one of them. The answers fill it once short ones, which their handlers
// leave whole to the connection, and once longer than a handler may leave queued, so that their handlers wait for their
// clients; and once more so while the clients open their windows by a byte every 0.9 s, which takes next to nothing.
TEST(Connections, TakeThePlaceOfAnHttp2ConnectionThatTakesNoneOfItsAnswer) {
  constexpr int kDaemonDescriptors = 512, kRoom = 42, kNewcomers = 2 * kRoom, kWindows = 24;
  constexpr uint8_t kWindowUpdate = 8;
  struct Case {
    std::string_view path, body;
    bool crumbs;
  };
  for (const auto& [path, body, crumbs] : {Case{"/korvel.v0.EventService/Handshake", kHandshake, false},
                                           Case{"/korvel.v0.SessionService/ListSessions", "{}", false},
                                           Case{"/korvel.v0.SessionService/ListSessions", "{}", true}}) {
    SCOPED_TRACE(fmt::format("{}{}", path, crumbs ? ", a byte at a time" : ""));
    TestDaemon daemon({.start = false});
    startWithDescriptors(daemon, kDaemonDescriptors);
    addNotedWindows(daemon, kWindows);
    std::vector<Socket> shut;
    for (int i = 0; i < kRoom; ++i) shut.push_back(callBehindAShutWindow(daemon, std::string(path), body));
    CancelScope crumbling(Patiently());
    std::jthread crumb;
    if (crumbs) {
      crumb = std::jthread([&] {
        while (crumbling.context().Sleep(900ms)) {
          for (Socket& socket : shut)
            Try([&] { socket.Write(Patiently(), http2Frame(kWindowUpdate, 0, 1, std::string("\0\0\0\1", 4))); });
        }
      });
    }
    const Cleanup crumbled = [&] { crumbling.Cancel(); };
    const Context patiently = Patiently();
    for (int i = 0; i < kNewcomers; ++i) {
      Connection newcomer(DialTcp(patiently, daemon.address()));
      newcomer.Write(patiently, handshakeRequest(daemon));
      http::MessageReader answer(newcomer, http::MessageReader::Kind::kResponse);
      ASSERT_EQ(answer.ReadHead(patiently).status, 200) << i;
      ReadAll(patiently, answer);
    }
  }
}

// What a client was sent for the one call of an HTTP/2 connection, stream 1, read until the connection ended.
struct EndOfACall {
  bool ended = false;                   // the answer's last frame came
  std::optional<uint32_t> reset;        // the stream's RST_STREAM, with its code
  std::optional<uint32_t> last_stream;  // of the last GOAWAY
  std::optional<std::string> broken;    // how reading failed, when it did, rather than find the connection's end
};

EndOfACall readTheEndOfTheCall(const Context& ctx, Socket& socket) {
  constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kGoAway = 7, kEndStream = 1;
  EndOfACall end;
  std::string input;
  char buffer[64 * KiB];
  if (const auto error = Try([&] {
        while (const size_t count = socket.Read(ctx, buffer)) input.append(buffer, count);
      })) {
    end.broken = error->message();
  }
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<uint8_t>(input[i]);
    return value;
  };
  for (size_t at = 0; at + 9 <= input.size();) {
    const size_t size = word(at) >> 8, payload = at + 9;
    if (payload + size > input.size()) break;
    const uint8_t type = input[at + 3], flags = input[at + 4];
    const uint32_t stream = word(at + 5) & 0x7fffffff;
    if (stream == 1 && (type == kData || type == kHeaders) && (flags & kEndStream)) end.ended = true;
    if (stream == 1 && type == kRstStream && size >= 4) end.reset = word(payload);
    if (type == kGoAway && size >= 8) end.last_stream = word(payload) & 0x7fffffff;
    at = payload + size;
  }
  return end;
}

// HTTP/2 connections that each made a call and then never let the daemon send its answer, their windows shut, fill the
// cap, and newcomers stay: those beyond the few that may be leaving at once are hurried. Each such call has run, its
// handler done or sending the answer: a client that reads again finds that the daemon's last GOAWAY counts it among
// those it took, and is never told that it failed (INTERNAL_ERROR) or was not taken (REFUSED_STREAM), as it would be
// free to send it again. The connection is cut instead, as when it breaks.
TEST(Connections, ReportNoCallOfAHurriedHttp2ConnectionThatRanAsFailed) {
  constexpr int kDaemonDescriptors = 512, kRoom = 42, kWindows = 24;
  constexpr size_t kMostNewcomers = 100 * kRoom;
  constexpr uint32_t kNoError = 0;
  for (const std::string_view path : {"/korvel.v0.EventService/Handshake", "/korvel.v0.SessionService/ListSessions"}) {
    SCOPED_TRACE(path);
    TestDaemon daemon({.start = false});
    startWithDescriptors(daemon, kDaemonDescriptors);
    addNotedWindows(daemon, kWindows);
    std::vector<Socket> shut;
    for (int i = 0; i < kRoom; ++i) {
      shut.push_back(callBehindAShutWindow(daemon, std::string(path), path.ends_with("Handshake") ? kHandshake : "{}"));
    }
    const auto ended = [](const Socket& socket) {
      pollfd watched{socket.fd(), POLLRDHUP, 0};
      return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    // All but the few that may still be leaving. A shut connection may be asked only once its handler has waited a
    // while, and a newcomer that comes before asks one that came before it instead.
    const size_t hurried = kRoom - kRoom / 4;
    const Context patiently = Patiently();
    // Those that the daemon has closed in turn hold nothing.
    std::vector<Socket> newcomers;
    size_t came = 0;
    while (static_cast<size_t>(std::ranges::count_if(shut, ended)) < hurried) {
      ASSERT_LT(came++, kMostNewcomers);
      std::erase_if(newcomers, ended);
      Connection newcomer(DialTcp(patiently, daemon.address()));
      newcomer.Write(patiently, handshakeRequest(daemon));
      ASSERT_EQ(answerOn(newcomer), 200) << came;
      newcomers.push_back(std::move(newcomer.socket()));
    }
    size_t cut = 0;
    for (size_t i = 0; i < shut.size(); ++i) {
      if (!ended(shut[i])) continue;
      SCOPED_TRACE(fmt::format("connection {}", i));
      const EndOfACall end = readTheEndOfTheCall(patiently, shut[i]);
      EXPECT_FALSE(end.broken) << *end.broken;
      ASSERT_TRUE(end.last_stream) << "no GOAWAY";
      EXPECT_GE(*end.last_stream, 1U);
      // After the whole answer, a reset only says that the rest of the request is not wanted.
      EXPECT_TRUE(!end.reset || (*end.reset == kNoError && end.ended)) << "RST_STREAM " << *end.reset;
      if (!end.ended) ++cut;
    }
    EXPECT_GE(cut, hurried);
    fmt::print("{}: {} connections cut after a GOAWAY, {} newcomers\n", path, cut, came);
  }
}

// Sends call after call on each of `unread`, whole calls of `call` back to back, and reads none of the answers, until
// the daemon takes no more on any of them, since it cannot send their answers: answers wait unread. Gives the bytes
// sent on each.
std::vector<size_t> pipelineUntilHeldUp(const Context& ctx, std::vector<Socket>& unread, const std::string& call) {
  std::string calls;
  for (int i = 0; i < 100; ++i) calls += call;
  std::vector<size_t> sent(unread.size());
  const auto held_up = [&](const Socket& socket) {
    int unread_bytes = 0;
    return ::ioctl(socket.fd(), FIONREAD, &unread_bytes) == 0 && unread_bytes > 0 &&
           !Poll(Timeout(0s), socket.fd(), POLLOUT);
  };
  for (Instant taken = MonotonicNow(); MonotonicNow() - taken < 1s || !std::ranges::all_of(unread, held_up);) {
    ctx.Check();
    for (size_t i = 0; i < unread.size(); ++i) {
      const size_t count = unread[i].TryWrite(std::string_view(calls).substr(sent[i] % calls.size()));
      sent[i] += count;
      if (count > 0) taken = MonotonicNow();
    }
    ctx.Sleep(10ms);
  }
  return sent;
}

// The bytes that the daemon has written to each of `clients` and that they have yet to take, as the system's table of
// TCP sockets has them on the daemon's side: they grow while it still answers calls that it read before.
int fdOf(const Socket& client) { return client.fd(); }
int fdOf(const std::shared_ptr<Connection>& client) { return client->socket().fd(); }

template <typename Clients>
std::vector<uint64_t> answersOnTheirWay(const TestDaemon& daemon, const Clients& clients) {
  const auto port = [](std::string_view address) {
    return ParseInt<uint16_t>(address.substr(address.rfind(':') + 1), 16).value_or(0);
  };
  const uint16_t daemon_port = *ParseInt<uint16_t>(daemon.address().substr(daemon.address().rfind(':') + 1));
  std::map<uint16_t, uint64_t> queued;
  const std::string table = ReadFile("/proc/net/tcp");
  for (const std::string_view line : Split(table, "\n")) {
    std::vector<std::string_view> fields;
    for (const std::string_view field : Split(line, " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() < 5 || port(fields[1]) != daemon_port) continue;
    queued[port(fields[2])] = ParseInt<uint64_t>(fields[4].substr(0, fields[4].find(':')), 16).value_or(0);
  }
  std::vector<uint64_t> on_their_way;
  for (const auto& client : clients) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fdOf(client), reinterpret_cast<sockaddr*>(&local), &size);
    on_their_way.push_back(queued[ntohs(local.sin_port)]);
  }
  return on_their_way;
}

// Until the daemon has written nothing more to any of `clients` for two seconds: each has been held up in the write of
// an answer since, which the daemon counts as idle after a second. Calls that it had read before their answers were
// held up take it a while to answer: under a sanitizer on a loaded machine, longer than such a pause.
template <typename Clients>
void untilTheirAnswersAreHeldUp(const Context& ctx, const TestDaemon& daemon, const Clients& clients) {
  auto last = answersOnTheirWay(daemon, clients);
  for (Instant since = MonotonicNow(); MonotonicNow() - since < 2s;) {
    ctx.Sleep(100ms);
    ctx.Check();
    if (auto now = answersOnTheirWay(daemon, clients); now != last) {
      last = std::move(now);
      since = MonotonicNow();
    }
  }
}

// What a client that pipelines its calls saw of their answers.
struct PipelinedAnswers {
  size_t answers = 0;
  std::atomic<bool> closing = false;  // the last answer said so
  bool ended = false;                 // and the stream ended after it
  std::optional<std::string> failed;
};

// Reads answer after answer, each whole and each a 200, pausing `pause` after each, until one says that the connection
// closes; then whether the stream ends after it, rather than with a reset.
void readUntilClosing(const Context& ctx, Connection& connection, PipelinedAnswers& read, Duration pause) {
  while (!read.closing) {
    http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
    if (const int status = answer.ReadHead(ctx).status; status != 200) throw Error("answered {}", status);
    ReadAll(ctx, answer);
    ++read.answers;
    read.closing = !answer.keep_alive();
    if (pause > Duration::zero()) ctx.Sleep(pause);
  }
  read.ended = !connection.Fill(ctx);
}

// Sends `call` after call as far as the connection takes them, every 10 ms, as a client that pipelines does until it
// reads that the connection closes. A reset is left for the reader to find.
void sendUntilClosing(const Context& ctx, Connection& connection, const PipelinedAnswers& read, std::string_view call) {
  Try([&] {
    for (size_t offset = 0; !read.closing && ctx.Sleep(10ms);) {
      offset = (offset + connection.TryWrite(call.substr(offset))) % call.size();
    }
  });
}

// HTTP/1.1 connections that each send call after call and read none of the answers, until the daemon has stopped
// reading them, its writes held up, fill the cap: each newcomer in turn takes the place of one of them.
TEST(Connections, TakeThePlaceOfAnHttp1ConnectionThatReadsNoneOfItsAnswers) {
  constexpr int kDaemonDescriptors = 128, kRoom = 10, kNewcomers = 2 * kRoom;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  std::vector<Socket> unread;
  for (int i = 0; i < kRoom; ++i) {
    unread.push_back(DialTcp(Patiently(), daemon.address()));
    const int buffer_bytes = 4 * KiB;
    ASSERT_EQ(::setsockopt(unread.back().fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
  }
  const Context patiently = Patiently();
  pipelineUntilHeldUp(patiently, unread, handshakeRequest(daemon));
  for (int i = 0; i < kNewcomers; ++i) {
    Connection newcomer(DialTcp(patiently, daemon.address()));
    newcomer.Write(patiently, handshakeRequest(daemon));
    EXPECT_EQ(answerOn(newcomer), 200) << i;
  }
}

// The same, with as many newcomers as may be leaving at once, so that none is hurried; then the clients read again, at
// a client's pace. Those that made room are sent every answer that was on its way, whole, the last of them saying that
// the connection closes, and then the end of the stream: the calls that the daemon had not read yet are not answered,
// and the client may send them again, but nothing it was sent is lost to a reset. The others answer every call. So too
// when the clients, as they read, send call after call until they read that the connection closes, as a client that
// pipelines its calls does: what they send while the daemon closes is read and dropped, however long they take to read.
TEST(Connections, SendEveryAnswerOfAnHttp1ConnectionThatMadeRoomOnceItsClientReadsAgain) {
  constexpr int kDaemonDescriptors = 128, kRoom = 10, kNewcomers = 2;  // a quarter of the room may be leaving
  for (const bool sends_on : {false, true}) {
    SCOPED_TRACE(sends_on ? "the clients send on as they read" : "the clients only read");
    TestDaemon daemon({.start = false});
    startWithDescriptors(daemon, kDaemonDescriptors);
    std::vector<Socket> unread;
    for (int i = 0; i < kRoom; ++i) unread.push_back(DialTcp(Patiently(), daemon.address()));
    const std::string call = handshakeRequest(daemon);
    const std::vector<size_t> sent = pipelineUntilHeldUp(Patiently(), unread, call);
    // Until the daemon counts them all as idle, the first newcomer, idle since its answer, may be the one asked to make
    // room for the second.
    untilTheirAnswersAreHeldUp(Patiently(), daemon, unread);
    const Context patiently = Patiently();
    std::vector<std::unique_ptr<Connection>> newcomers;
    for (int i = 0; i < kNewcomers; ++i) {
      newcomers.push_back(std::make_unique<Connection>(DialTcp(patiently, daemon.address())));
      newcomers.back()->Write(patiently, call);
      ASSERT_EQ(answerOn(*newcomers.back()), 200) << i;
    }
    // All read at once, until those that made room have ended: the others would answer every call.
    struct Reading : PipelinedAnswers {
      double seconds = 0;
    };
    std::vector<Reading> readings(kRoom);
    std::atomic<int> done = 0;
    {
      CancelScope reading(Patiently());
      std::vector<std::jthread> clients;
      for (int i = 0; i < kRoom; ++i) {
        auto connection = std::make_shared<Connection>(std::move(unread[i]));
        clients.emplace_back([&, i, connection, &read = readings[i]] {
          const Context& ctx = reading.context();
          const Instant began = MonotonicNow();
          // Slowly enough, when sending on, that the answers on their way take a good part of a second to read.
          const auto error =
              Try([&] { readUntilClosing(ctx, *connection, read, sends_on ? 200us : Duration::zero()); });
          if (error && ctx.Done()) return;  // one that kept its place, or a hang
          if (error) read.failed = error->message();
          read.seconds = std::chrono::duration<double>(MonotonicNow() - began).count();
          if (++done == kNewcomers) reading.Cancel();
        });
        if (!sends_on) continue;
        clients.emplace_back(
            [&, connection, &read = readings[i]] { sendUntilClosing(reading.context(), *connection, read, call); });
      }
    }
    EXPECT_GE(done, kNewcomers);  // more when a connection of the daemon's own came meanwhile
    for (int i = 0; i < kRoom; ++i) {
      const Reading& read = readings[i];
      if (!read.failed && !read.closing) continue;
      SCOPED_TRACE(fmt::format("connection {}, after {} answers to {} calls", i, read.answers, sent[i] / call.size()));
      EXPECT_FALSE(read.failed) << *read.failed;
      EXPECT_TRUE(read.ended);
      if (read.ended) {
        fmt::print(
            "a connection that made room sent {} answers to {} calls{} and ended {:.3f} s after its client read "
            "again\n",
            read.answers, sent[i] / call.size(), sends_on ? " and more" : "", read.seconds);
      }
    }
  }
}

// HTTP/1.1 connections whose clients send call after call and have asked, in one of them, that the connection close,
// then go on sending as a client that pipelines does until it reads that it closes, and read nothing yet: each has
// closed of itself, its answers on their way. Newcomers that are given their places do not cost those clients any of
// the answers they were sent, once they read again: each reads every answer up to the one that says the connection
// closes, then the end of the stream, not a reset.
TEST(Connections, SendEveryAnswerOfAnHttp1ConnectionThatClosedOfItselfAndGaveItsPlaceUp) {
  constexpr int kDaemonDescriptors = 128, kRoom = 10, kNewcomers = 2, kCalls = 100;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string call = handshakeRequest(daemon);
  std::string closing_call = call;
  closing_call.insert(closing_call.find("\r\n") + 2, "Connection: close\r\n");
  std::string calls;
  for (int i = 0; i < kCalls; ++i) calls += call;
  calls += closing_call;
  const auto port = static_cast<uint16_t>(std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1)));
  std::vector<std::shared_ptr<Connection>> pipelined;
  for (int i = 0; i < kRoom; ++i) {
    // A small window of its own from the start, so that its answers wait in the daemon's buffers.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer_bytes = 4 * KiB;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    pipelined.push_back(std::make_shared<Connection>(Socket(std::move(fd))));
    pipelined.back()->Write(Patiently(), calls);
  }
  std::vector<PipelinedAnswers> readings(kRoom);
  {
    CancelScope sending(Patiently());
    std::vector<std::jthread> senders;
    for (int i = 0; i < kRoom; ++i) {
      senders.emplace_back([&, connection = pipelined[i], &read = readings[i]] {
        sendUntilClosing(sending.context(), *connection, read, call);
      });
    }
    // Until each has counted as idle, however long the daemon takes to answer what it read before.
    untilTheirAnswersAreHeldUp(Patiently(), daemon, pipelined);
    const Context patiently = Patiently();
    for (int i = 0; i < kNewcomers; ++i) {
      Connection newcomer(DialTcp(patiently, daemon.address()));
      newcomer.Write(patiently, call);
      ASSERT_EQ(answerOn(newcomer), 200) << i;
    }
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRoom; ++i) {
      readers.emplace_back([&, connection = pipelined[i], &read = readings[i]] {
        if (const auto error = Try([&] { readUntilClosing(sending.context(), *connection, read, 200us); })) {
          read.failed = error->message();
        }
      });
    }
    readers.clear();
    sending.Cancel();
  }
  for (int i = 0; i < kRoom; ++i) {
    const PipelinedAnswers& read = readings[i];
    SCOPED_TRACE(fmt::format("connection {}, after {} answers", i, read.answers));
    EXPECT_FALSE(read.failed) << *read.failed;
    EXPECT_EQ(read.answers, kCalls + 1);
    EXPECT_TRUE(read.ended);
  }
}

// A slow body that finds every place of long calls held (by subscriptions here) loses its request, and hears that it
// may try again later, on either version of the protocol.
TEST(Connections, TellASlowBodyThatFindsNoRoomToComeBackLater) {
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15;  // room for 21 connections, 15 long calls
  TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=5m"}, .start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const auto held = subscriptions(daemon, kLongCalls);
  const auto refusedForNow = [](std::string_view answer) {
    return Contains(answer, R"("code":"resource_exhausted")") && Contains(answer, "places of long calls");
  };
  Connection late(DialTcp(Patiently(), daemon.address()));
  late.Write(Patiently(), slowHandshake(daemon, 20, "{"));
  http::MessageReader answer(late, http::MessageReader::Kind::kResponse);
  EXPECT_EQ(answer.ReadHead(Patiently()).status, 429);
  EXPECT_PRED1(refusedForNow, ReadAll(Patiently(), answer));

  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const int32_t id = client.Begin("/korvel.v0.EventService/Handshake", {{"content-type", "application/json"}}, "{");
  client.Finish(Patiently(), id);
  EXPECT_EQ(client.stream(id).status, 429);
  EXPECT_PRED1(refusedForNow, client.stream(id).body);
}

// Uploads under way, each sent in pieces as a busy client does, while long calls hold every other place: newcomers
// that keep coming meanwhile wait for one to end, and cut none of them, since a body that keeps coming is not one that
// has stopped.
TEST(Connections, LetUploadsUnderWayFinishWhileNewcomersWait) {
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15, kUploads = 6;  // room for 21 connections, 15 long calls
  // As a client on a busy machine sends: a piece, then a pause far shorter than a body that has stopped. The pauses of
  // a whole upload, some 22 of them, add up to well under the time after which a body that keeps coming counts as slow
  // and needs a long call's place, even where a loaded machine makes each twice as long.
  constexpr size_t kPieceBytes = 512 * KiB;
  constexpr Duration kPause = 10ms;
  static_assert(22 * 2 * kPause < http::kSlowBody / 2);
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string window = daemon.CreateWindow({"sleep", "600"});
  const auto held = subscriptions(daemon, kLongCalls);
  const std::string body = stageTo(window, 8 * MiB);
  std::vector<std::unique_ptr<Connection>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Connection>(DialTcp(Patiently(), daemon.address())));
    uploads.back()->Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                   daemon.address(), body.size(), body.substr(0, kPieceBytes)));
  }
  std::atomic<bool> done = false;
  std::jthread newcomers([&] {
    while (!done) {
      Try([&] {
        Connection call(DialTcp(Patiently(), daemon.address()));
        call.Write(Patiently(), handshakeRequest(daemon));
        answerOn(call);
      });
    }
  });
  const Instant first_pieces_sent = MonotonicNow();
  std::vector<std::string> answers(kUploads);
  // The longest that each client itself sent nothing, between the end of one write and the start of the next: a
  // client that a loaded machine starved of the processor for as long as a stopped body waits has stopped, as far as
  // the daemon can tell, and may lose its upload for now.
  std::vector<Duration> quiet(kUploads);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kUploads; ++i) {
      senders.emplace_back([&, i] {
        Instant last_sent = first_pieces_sent;
        if (const auto error = Try([&] {
              for (size_t at = kPieceBytes; at < body.size(); at += kPieceBytes) {
                std::this_thread::sleep_for(kPause);
                quiet[i] = std::max<Duration>(quiet[i], MonotonicNow() - last_sent);
                uploads[i]->Write(Patiently(), std::string_view(body).substr(at, kPieceBytes));
                last_sent = MonotonicNow();
              }
            })) {
          answers[i] = "broken off: " + error->message();
        }
        http::MessageReader answer(*uploads[i], http::MessageReader::Kind::kResponse);
        Try([&] {
          answers[i] = fmt::format("{} {}", answer.ReadHead(Patiently()).status, ReadAll(Patiently(), answer));
        });
      });
    }
  }
  done = true;
  for (int i = 0; i < kUploads; ++i) {
    if (quiet[i] >= http::kStoppedBody && answers[i].starts_with("429 ")) {
      fmt::print("upload {} was refused for now after its client sent nothing for {} ms\n", i, Milliseconds(quiet[i]));
      continue;
    }
    EXPECT_THAT(answers[i], StartsWith("200 "))
        << answers[i].substr(0, 300) << "\nits client sent nothing for at most " << Milliseconds(quiet[i]) << " ms";
  }
}

// Large uploads that keep coming, in pieces with pauses between them as a loaded machine or a slow link sends them,
// keep their handlers waiting far longer in all than a body that has stopped waits, but are under way: with every place
// of a long call held, neither is refused as coming slowly, over HTTP/1.1 or HTTP/2. Over HTTP/2 a client may send only
// as far as the stream's window lets it, and waits for each window's round trip, which a loaded machine makes long.
TEST(Connections, LetLargeUploadsThatKeepComingFinishWhileLongCallsHoldEveryPlace) {
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15;  // room for 21 connections, 15 long calls
  // Some 2 s of pauses in all, each far shorter than a body that has stopped waits, at 2.6 MB a second.
  constexpr size_t kPieceBytes = 128 * KiB;
  constexpr Duration kPause = 50ms;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string window = daemon.CreateWindow({"sleep", "600"});
  const auto held = subscriptions(daemon, kLongCalls);
  const std::string body = stageTo(window, 4 * MiB);
  static_assert(4 * MiB * 4 / 3 / kPieceBytes * kPause > 2 * http::kSlowBody);
  const auto pieces = [&](const std::function<void(std::string_view)>& send) {
    for (size_t at = 0; at < body.size(); at += kPieceBytes) {
      if (at > 0) std::this_thread::sleep_for(kPause);
      send(std::string_view(body).substr(at, kPieceBytes));
    }
  };
  {
    SCOPED_TRACE("HTTP/1.1");
    Connection call(DialTcp(Patiently(), daemon.address()));
    call.Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                        daemon.address(), body.size()));
    // A refused upload may find its connection closed while it still sends.
    const auto broken = Try([&] { pieces([&](std::string_view piece) { call.Write(Patiently(), piece); }); });
    std::string answered = broken ? "broken off: " + broken->message() : "";
    Try([&] {
      http::MessageReader answer(call, http::MessageReader::Kind::kResponse);
      const int status = answer.ReadHead(Patiently()).status;
      answered = fmt::format("{} {}", status, ReadAll(Patiently(), answer).substr(0, 300));
    });
    EXPECT_THAT(answered, StartsWith("200 "));
  }
  {
    SCOPED_TRACE("HTTP/2");
    Http2TestClient client(DialTcp(Patiently(), daemon.address()));
    const int32_t id = client.Begin("/korvel.v0.SessionService/StageFiles", {{"content-type", "application/json"}}, "");
    pieces([&](std::string_view piece) {
      client.Append(id, piece);
      // Sends what the window lets it, and reads what comes, until the next piece is due.
      Try([&] { client.Exchange(Timeout(kPause), [] { return false; }); });
    });
    client.End(id, "");
    client.Finish(Patiently(), id);
    EXPECT_THAT(fmt::format("{} {}", client.stream(id).status, client.stream(id).body.substr(0, 300)),
                StartsWith("200 "));
  }
}

// Uploads that keep coming at a brisk pace but would take a minute, from more clients than there is room for beside
// the long calls that hold their places: over HTTP/1.1 each on a connection of its own, over HTTP/2 as many streams on
// one connection as it may open. However briskly they come, only a few of them may hold the room of short calls, and a
// newcomer's call is answered while every upload is still coming.
TEST(Connections, KeepRoomForShortCallsWhileUploadsKeepComingBriskly) {
  // Room for 21 connections, 32 streams, 15 long calls.
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15, kUploads = 6, kStreams = 32;
  // 1.5 MiB a second, above what an upload under way must keep up, of a body that would take some 8 s, within the
  // time after which a subscription whose client reads none of its heartbeats makes room, and that six of can be read
  // at once within the budget of messages in flight.
  constexpr size_t kPieceBytes = 48 * KiB, kBodyBytes = 12 * MiB;
  constexpr Duration kPause = 30ms;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const auto held = subscriptions(daemon, kLongCalls);
  const std::string piece(kPieceBytes, 'u');
  const auto newcomer = [&](bool http2) {
    if (http2) {
      Http2TestClient client(DialTcp(Patiently(), daemon.address()));
      const int32_t id = client.Post("/korvel.v0.EventService/Handshake", "application/json", std::string(kHandshake));
      return client.Finish(Patiently(), id).status;
    }
    Connection call(DialTcp(Patiently(), daemon.address()));
    call.Write(Patiently(), handshakeRequest(daemon));
    return answerOn(call);
  };
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    std::atomic<bool> done = false;
    std::atomic<int> sent_whole = 0;  // uploads that have begun to send the last piece of their bodies
    std::vector<std::jthread> senders;
    if (http2) {
      senders.emplace_back([&] {
        Try([&] {
          Http2TestClient client(DialTcp(Patiently(), daemon.address()));
          std::vector<int32_t> ids;
          for (int i = 0; i < kStreams; ++i) {
            ids.push_back(
                client.Begin("/korvel.v0.SessionService/StageFiles", {{"content-type", "application/json"}}, piece));
          }
          for (size_t at = kPieceBytes; at < kBodyBytes && !done; at += kPieceBytes) {
            if (at + kPieceBytes >= kBodyBytes) ++sent_whole;
            for (const int32_t id : ids) {
              if (!client.stream(id).closed) client.Append(id, piece);
            }
            Try([&] { client.Exchange(Timeout(kPause), [] { return false; }); });
          }
        });
      });
    } else {
      for (int i = 0; i < kUploads; ++i) {
        senders.emplace_back([&] {
          Try([&] {
            Socket upload = DialTcp(Patiently(), daemon.address());
            upload.Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                                  daemon.address(), kBodyBytes));
            for (size_t at = 0; at < kBodyBytes && !done; at += kPieceBytes) {
              if (at + kPieceBytes >= kBodyBytes) ++sent_whole;
              upload.Write(Patiently(), piece);
              std::this_thread::sleep_for(kPause);
            }
          });
        });
      }
    }
    // Long enough for each body to have kept its handler waiting beyond the second after which a slow one needs a
    // long call's place.
    Context().Sleep(3 * http::kSlowBody);
    EXPECT_EQ(newcomer(http2), 200);
    EXPECT_EQ(sent_whole, 0) << "the newcomer was answered only once an upload had ended";
    done = true;
  }
}

// Uploads that come while newcomers flood a full cap, on new connections that may wait in the listener's queue, each
// as a client sends it: whole at once, large or small, after `Expect: 100-continue`, or its head and then, after a
// pause far shorter than a body that has stopped, its body; over HTTP/1.1 and HTTP/2. None is cut.
TEST(Connections, LetUploadsThatCameBehindNewcomersFinish) {
  // Room for 21 connections, 15 long calls. In a sanitiser's build this process's own clients, beside the newcomers,
  // send so slowly that a large upload of theirs may be taken for a slow body: one round there.
#ifdef ORVANE_SANITIZED
  constexpr int kRounds = 1;
#else
  constexpr int kRounds = 3;
#endif
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15, kNewcomers = 4, kSlowBodies = 100;
  constexpr Duration kPause = 50ms;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string window = daemon.CreateWindow({"sleep", "600"});
  const auto held = subscriptions(daemon, kLongCalls);
  const std::string small = stageTo(window, 2 * KiB), large = stageTo(window, 8 * MiB);
  const auto head = [&](const std::string& body, std::string_view more) {
    return fmt::format(
        "POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\nContent-Type: "
        "application/json\r\n{}Content-Length: {}\r\n\r\n",
        daemon.address(), more, body.size());
  };
  enum class Way { kWhole, kContinue, kPaused, kHttp2 };
  // The status of the final answer, or what went wrong.
  const auto upload = [&](Way way, const std::string& body) -> std::string {
    std::string status;
    if (const auto error = Try([&] {
          if (way == Way::kHttp2) {
            Http2TestClient client(DialTcp(Patiently(), daemon.address()));
            const int32_t id =
                client.Post("/korvel.v0.SessionService/StageFiles", "application/json", std::string(body));
            client.Finish(Patiently(), id);
            status = fmt::format("{} {}", client.stream(id).status, client.stream(id).body.substr(0, 200));
            return;
          }
          Connection call(DialTcp(Patiently(), daemon.address()));
          if (way == Way::kWhole) call.Write(Patiently(), head(body, "") + body);
          if (way == Way::kPaused) {
            call.Write(Patiently(), head(body, ""));
            Context().Sleep(kPause);
            call.Write(Patiently(), body);
          }
          if (way == Way::kContinue) {
            call.Write(Patiently(), head(body, "Expect: 100-continue\r\n"));
            http::MessageReader interim(call, http::MessageReader::Kind::kResponse);
            const int first = interim.ReadHead(Patiently()).status;
            if (first != 100) {
              status = fmt::format("{} before the body", first);
              return;
            }
            call.Write(Patiently(), body);
          }
          http::MessageReader answer(call, http::MessageReader::Kind::kResponse);
          const int code = answer.ReadHead(Patiently()).status;
          status = fmt::format("{} {}", code, ReadAll(Patiently(), answer).substr(0, 200));
        })) {
      status = "broken off: " + error->message();
    }
    return status;
  };
  std::atomic<bool> done = false;
  std::vector<std::jthread> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.emplace_back([&] {
      while (!done) {
        Try([&] {
          Connection call(DialTcp(Patiently(), daemon.address()));
          call.Write(Patiently(), handshakeRequest(daemon));
          answerOn(call);
        });
      }
    });
  }
  const struct {
    Way way;
    const std::string* body;
    const char* name;
  } cases[] = {
      {Way::kWhole, &small, "small, whole"},   {Way::kWhole, &large, "large, whole"},
      {Way::kContinue, &small, "small, 100"},  {Way::kContinue, &large, "large, 100"},
      {Way::kPaused, &small, "small, paused"}, {Way::kPaused, &large, "large, paused"},
      {Way::kHttp2, &small, "small, HTTP/2"},  {Way::kHttp2, &large, "large, HTTP/2"},
  };
  std::vector<std::string> answers(std::size(cases) * kRounds);
  {
    // And a flood of bodies that never come, that each upload waits behind in the listener's queue.
    std::vector<Socket> flood;
    for (int i = 0; i < kSlowBodies; ++i) {
      flood.push_back(DialTcp(Patiently(), daemon.address()));
      flood.back().Write(Patiently(), slowHandshake(daemon, 20, "{"));
    }
    std::vector<std::jthread> uploads;
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        uploads.emplace_back(
            [&, round, i] { answers[round * std::size(cases) + i] = upload(cases[i].way, *cases[i].body); });
      }
    }
  }
  done = true;
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_THAT(answers[i], StartsWith("200 ")) << cases[i % std::size(cases)].name;
  }
}

// A brisk upload that the daemon was slow to read, with every place of a long call held: the daemon stood still while
// a read of the body waited, as a signal or a debugger stops it, for longer than a body without a place of its own may
// keep its handler waiting, while its client sent on. That time was the daemon's and not the client's: once it goes
// on, the body is taken whole, over HTTP/1.1 and HTTP/2.
TEST(Connections, TakeABriskUploadThatTheDaemonWasSlowToRead) {
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15;  // room for 21 connections, 15 long calls
  constexpr size_t kFirstBytes = 64 * KiB;
  // Beyond what the first bytes earn a body that holds an upload's place, on top of the second that it waits first.
  constexpr Duration kStill = 3 * http::kSlowBody;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const std::string window = daemon.CreateWindow({"sleep", "600"});
  const auto held = subscriptions(daemon, kLongCalls);
  const std::string body = stageTo(window, 2 * MiB);
  const std::string_view first = std::string_view(body).substr(0, kFirstBytes),
                         rest = std::string_view(body).substr(kFirstBytes);
  // Until the daemon has had time to take the first bytes in and wait for more.
  constexpr Duration kFirstTaken = 300ms;
  {
    SCOPED_TRACE("HTTP/1.1, stopped by a signal");
    Connection call(DialTcp(Patiently(), daemon.address()));
    call.Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        daemon.address(), body.size(), first));
    Context().Sleep(kFirstTaken);
    std::optional<Error> broken;
    {
      std::jthread sender;
      const auto go_on = daemon.StandStill();
      // As much as the system takes while the daemon stands still, and the rest once it goes on.
      sender = std::jthread([&] { broken = Try([&] { call.Write(Patiently(), rest); }); });
      Context().Sleep(kStill);
    }
    EXPECT_FALSE(broken) << broken->message();
    http::MessageReader answer(call, http::MessageReader::Kind::kResponse);
    const int status = answer.ReadHead(Patiently()).status;
    EXPECT_THAT(fmt::format("{} {}", status, ReadAll(Patiently(), answer).substr(0, 300)), StartsWith("200 "));
  }
  {
    SCOPED_TRACE("HTTP/2, held by a debugger");
    Http2TestClient client(DialTcp(Patiently(), daemon.address()));
    const int32_t id = client.Begin("/korvel.v0.SessionService/StageFiles", {{"content-type", "application/json"}},
                                    std::string(first));
    Try([&] { client.Exchange(Timeout(kFirstTaken), [] { return false; }); });
    {
      const auto go_on = daemon.HoldAsADebugger();
      client.Append(id, rest);
      // Sends what the stream's window lets it.
      Try([&] { client.Exchange(Timeout(kStill), [] { return false; }); });
    }
    client.End(id, "");
    client.Finish(Patiently(), id);
    EXPECT_THAT(fmt::format("{} {}", client.stream(id).status, client.stream(id).body.substr(0, 300)),
                StartsWith("200 "));
  }
}

// A call's time runs from when it reached the machine, not from when the daemon got round to reading it: a daemon that
// stood still until its client had given up carries out none of it, on either version of the protocol, and so cannot
// undo with it a change that the client asked for afterwards and saw acknowledged.
TEST(Connections, CarryOutNoCallWhoseTimeRanOutBeforeItWasRead) {
  const TestDaemon daemon;
  auto automations = daemon.Client<rpc::AutomationServiceClient>();
  const auto setting = [](int max_agents) { return fmt::format(R"({{"settings": {{"maxAgents": {}}}}})", max_agents); };
  const auto call = [&](int max_agents, std::string_view timeout_field) {
    const std::string body = setting(max_agents);
    return fmt::format(
        "POST /korvel.v0.AutomationService/SetAutomationSettings HTTP/1.1\r\nHost: {}\r\n"
        "Content-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
        daemon.address(), timeout_field, body.size(), body);
  };
  automations.SetAutomationSettings(Patiently(), rpc::Proto<api::SetAutomationSettingsRequest>(setting(1)));

  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  const Cleanup go_on = [&] { ::kill(daemon.pid(), SIGCONT); };
  Connection given_up(DialTcp(Patiently(), daemon.address()));
  given_up.Write(Patiently(), call(3, "Connect-Timeout-Ms: 200\r\n"));
  Http2TestClient given_up_h2(DialTcp(Patiently(), daemon.address()));
  const int32_t id =
      given_up_h2.Post("/korvel.v0.AutomationService/SetAutomationSettings",
                       {{"content-type", "application/json"}, {"connect-timeout-ms", "200"}}, setting(4));
  EXPECT_TRUE(Try([&] { given_up_h2.Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
  Context().Sleep(400ms);  // until both clients have given up
  Connection later(DialTcp(Patiently(), daemon.address()));
  later.Write(Patiently(), call(5, ""));
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);

  http::MessageReader answer(given_up, http::MessageReader::Kind::kResponse);
  const int status = answer.ReadHead(Patiently()).status;
  EXPECT_THAT(fmt::format("{} {}", status, ReadAll(Patiently(), answer)), HasSubstr("deadline_exceeded"));
  given_up_h2.Finish(Patiently(), id);
  EXPECT_THAT(given_up_h2.stream(id).body, HasSubstr("deadline_exceeded"));
  EXPECT_EQ(answerOn(later), 200);
  EXPECT_EQ(automations.GetAutomationSettings(Patiently(), {}).settings().max_agents(), 5u);
}

// Input that its senders gave up on while the daemon stood still, however they left it (the socket closed, shut for
// writing or kept open; the stream left open or reset; over Connect or gRPC), is none of it written once the daemon
// goes on, neither before nor after input that came later and was acknowledged.
TEST(Connections, WriteNoInputWhoseSenderGaveUpWhileTheDaemonStoodStill) {
  const TestDaemon daemon;
  const std::string window = daemon.CreateWindow({"cat"});
  const auto input = [&](std::string_view text) {
    api::SendInputRequest request;
    request.set_session_id(window);
    request.set_data(fmt::format("{}\n", text));
    return request;
  };
  const auto http1 = [&](std::string_view text, std::string_view fields) {
    const std::string body = rpc::ToJson(input(text));
    return fmt::format(
        "POST /korvel.v0.SessionService/SendInput HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n{}"
        "Content-Length: {}\r\n\r\n{}",
        daemon.address(), fields, body.size(), body);
  };
  daemon.Type(window, "ready\n");
  daemon.OutputUntil(window, "ready");

  const auto go_on = daemon.StandStill();
  std::vector<std::unique_ptr<Connection>> given_up;
  for (const char* text : {"closed", "shut", "kept"}) {
    given_up.push_back(std::make_unique<Connection>(DialTcp(Patiently(), daemon.address())));
    given_up.back()->Write(Patiently(), http1(text, "Connect-Timeout-Ms: 200\r\n"));
  }
  Http2TestClient given_up_h2(DialTcp(Patiently(), daemon.address()));
  const int32_t left_open =
      given_up_h2.Post(std::string(kSendInput), {{"content-type", "application/json"}, {"connect-timeout-ms", "200"}},
                       rpc::ToJson(input("left open")));
  const int32_t grpc =
      given_up_h2.Post(std::string(kSendInput), {{"content-type", "application/grpc"}, {"grpc-timeout", "200m"}},
                       rpc::Envelope{0, rpc::ToBinary(input("grpc"))}.Encode());
  // A reset comes later on the connection of its stream, and the system stamps what it finds unread there with the
  // reset's time, so it has a connection of its own: there the reset, not the time, ends the call.
  Http2TestClient resets(DialTcp(Patiently(), daemon.address()));
  const int32_t reset =
      resets.Post(std::string(kSendInput), {{"content-type", "application/json"}, {"connect-timeout-ms", "200"}},
                  rpc::ToJson(input("reset")));
  for (Http2TestClient* client : {&given_up_h2, &resets}) {
    EXPECT_TRUE(Try([&] { client->Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
  }
  Context().Sleep(400ms);  // until every client has given up
  given_up[0].reset();
  given_up[1]->socket().CloseWrite();
  resets.Cancel(reset);
  EXPECT_TRUE(Try([&] { resets.Exchange(Timeout(50ms), [] { return false; }); })) << "reset";
  Connection later(DialTcp(Patiently(), daemon.address()));
  later.Write(Patiently(), http1("later", ""));
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);

  EXPECT_EQ(answerOn(later), 200);
  for (size_t i = 1; i < given_up.size(); ++i) {
    http::MessageReader answer(*given_up[i], http::MessageReader::Kind::kResponse);
    const int status = answer.ReadHead(Patiently()).status;
    EXPECT_THAT(fmt::format("{} {}", status, ReadAll(Patiently(), answer)), HasSubstr("deadline_exceeded")) << i;
  }
  given_up_h2.Exchange(Patiently(),
                       [&] { return given_up_h2.stream(left_open).closed && given_up_h2.stream(grpc).closed; });
  EXPECT_THAT(given_up_h2.stream(left_open).body, HasSubstr("deadline_exceeded"));
  EXPECT_EQ(given_up_h2.stream(grpc).trailers.Get("grpc-status"), "4");
  // Input goes to the window in order, so whatever came before this has come out before it.
  daemon.Type(window, "in time\n");
  const std::string output = daemon.OutputUntil(window, "in time");
  EXPECT_THAT(output, HasSubstr("later"));
  for (const char* text : {"closed", "shut", "kept", "left open", "reset", "grpc"}) {
    EXPECT_THAT(output, Not(HasSubstr(text)));
  }
}

// Calls that a client sent on one HTTP/2 connection while the daemon stood still, all of which the daemon takes in with
// one read once it goes on: those whose time ran out meanwhile, though their clients left their streams open, are none
// of them carried out, however much time the calls that came after them still had; and of the rest, those to the same
// window take effect in the order that they came.
TEST(Connections, TakeTheCallsOfOneConnectionInTheirOrderAndNoneWhoseTimeRanOutWhileTheDaemonStoodStill) {
  constexpr int kGivenUp = 4, kInTime = 20;
  const TestDaemon daemon;
  const std::string window = daemon.CreateWindow({"cat"});
  const auto input = [&](const std::string& text) { return inputTo(window, text + "\n"); };
  // A connection in use, as a client's own is.
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  ASSERT_EQ(sendInputOn(client, input("ready")), 200);
  daemon.OutputUntil(window, "ready");

  const auto go_on = daemon.StandStill();
  const Instant stopped = MonotonicNow();
  std::vector<int32_t> given_up, in_time;
  for (int i = 0; i < kGivenUp; ++i) {
    given_up.push_back(client.Post(std::string(kSendInput),
                                   {{"content-type", "application/json"}, {"connect-timeout-ms", "500"}},
                                   input(fmt::format("given up {}", i))));
  }
  EXPECT_TRUE(Try([&] { client.Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
  // Their clients give up at 600 ms, leaving the streams open; the calls that follow come so late that the time of
  // the given-up ones, counted from their arrival, would not have run out by the time the daemon goes on.
  Context().Sleep(stopped + 1800ms - MonotonicNow());
  for (int i = 0; i < kInTime; ++i) {
    in_time.push_back(client.Post(std::string(kSendInput), "application/json", input(fmt::format("in time {:02}", i))));
  }
  EXPECT_TRUE(Try([&] { client.Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
  Context().Sleep(stopped + 2s - MonotonicNow());
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);

  client.Exchange(Patiently(), [&] {
    return std::ranges::all_of(given_up, [&](int32_t id) { return client.stream(id).closed; }) &&
           std::ranges::all_of(in_time, [&](int32_t id) { return client.stream(id).closed; });
  });
  for (const int32_t id : given_up) EXPECT_THAT(client.stream(id).body, HasSubstr("deadline_exceeded")) << id;
  for (const int32_t id : in_time) EXPECT_EQ(client.stream(id).status, 200) << client.stream(id).body;
  daemon.Type(window, "done\n");
  const std::string output = daemon.OutputUntil(window, "done");
  EXPECT_THAT(output, Not(HasSubstr("given up")));
  size_t last = 0;
  for (int i = 0; i < kInTime; ++i) {
    const size_t at = output.find(fmt::format("in time {:02}", i));
    EXPECT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << "in time " << i << " came out before an earlier call's input";
    if (at != std::string::npos) last = at;
  }
}

// A call of an HTTP/2 connection waits for no call of it whose request is still coming, whatever that acts on: only
// those complete before it have a place before it. A keystroke to one window goes on while a paste to another, sent
// before it, is half sent, and so does one to the same window; the paste takes effect once it is all there.
TEST(Connections, LetACallOfAConnectionGoOnBesideAnEarlierOneWhoseRequestIsStillComing) {
  const TestDaemon daemon;
  const std::string pasted = daemon.CreateWindow({"cat"}), typed = daemon.CreateWindow({"cat"});
  Http2TestClient client(DialTcp(Patiently(), daemon.address()));
  const std::string paste = inputTo(pasted, std::string(1000, 'p') + "\n");
  const int32_t slow =
      client.Begin(std::string(kSendInput), {{"content-type", "application/json"}}, paste.substr(0, 500));
  EXPECT_TRUE(Try([&] { client.Exchange(Timeout(200ms), [] { return false; }); })) << "sent";
  for (const std::string& window : {typed, pasted}) {
    const int32_t key =
        client.Post(std::string(kSendInput), {{"content-type", "application/json"}, {"connect-timeout-ms", "3000"}},
                    inputTo(window, "key\n"));
    client.Finish(Patiently(), key);
    EXPECT_EQ(client.stream(key).status, 200) << client.stream(key).body;
    daemon.OutputUntil(window, "key");
  }
  client.End(slow, paste.substr(500));
  client.Finish(Patiently(), slow);
  EXPECT_EQ(client.stream(slow).status, 200) << client.stream(slow).body;
  daemon.OutputUntil(pasted, std::string(1000, 'p'));
}

// A window of `cat` and an HTTP/2 connection that has carried one call to it, for the calls below that come while the
// daemon stands still.
class StandingStill : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sendInputOn(client, input("first")), 200); }
  std::string input(const std::string& text) const { return inputTo(window, text + "\n"); }

  const TestDaemon daemon;
  const std::string window = daemon.CreateWindow({"cat"});
  Http2TestClient client{DialTcp(Patiently(), daemon.address())};
};

// A keep-alive connection that was idle for a while before the daemon stood still: the calls that came while it
// did, in one read once it goes on, count from no earlier than it stopped, and so have the time that their client gave
// them, though the read before them was long ago.
TEST_F(StandingStill, GiveCallsThatCameMeanwhileAfterAnIdleConnectionTheirTime) {
  // Twice the time that the calls below are given.
  Context().Sleep(4s);

  const auto go_on = daemon.StandStill();
  std::vector<int32_t> calls;
  for (const char* text : {"second", "third"}) {
    calls.push_back(client.Post(std::string(kSendInput),
                                {{"content-type", "application/json"}, {"connect-timeout-ms", "2000"}}, input(text)));
  }
  EXPECT_TRUE(Try([&] { client.Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
  Context().Sleep(300ms);
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  client.Exchange(Patiently(),
                  [&] { return std::ranges::all_of(calls, [&](int32_t id) { return client.stream(id).closed; }); });
  for (const int32_t id : calls) EXPECT_EQ(client.stream(id).status, 200) << client.stream(id).body;
  daemon.OutputUntil(window, "third");
}

// A call sent while the daemon stood still, and behind it, shortly before the daemon goes on, a frame of the connection
// itself, such as a client's answer to settings that the daemon sent only as it went on: the system stamps them
// together with the later one's time, and the call, whose client gave up on it long ago, must not take that for its
// own.
TEST_F(StandingStill, CarryOutNoCallThatAFrameOfTheConnectionFollowedMeanwhile) {
  int32_t given_up = 0;
  {
    const auto go_on = daemon.StandStill();
    given_up = client.Post(std::string(kSendInput),
                           {{"content-type", "application/json"}, {"connect-timeout-ms", "300"}}, input("given up"));
    EXPECT_TRUE(Try([&] { client.Exchange(Timeout(50ms), [] { return false; }); })) << "sent";
    Context().Sleep(400ms);  // its time is up
    client.Ping();
    EXPECT_TRUE(Try([&] { client.Exchange(Timeout(50ms), [] { return false; }); })) << "pinged";
    Context().Sleep(150ms);
  }
  EXPECT_THAT(client.Finish(Patiently(), given_up).body, HasSubstr("deadline_exceeded"));
  EXPECT_EQ(sendInputOn(client, input("later")), 200);
  EXPECT_THAT(daemon.OutputUntil(window, "later"), Not(HasSubstr("given up")));
}

// A debugger, or a freezer, lets the daemon go on without a SIGCONT: calls that come together long after, on a
// connection used before the stop, in one read, have all the time that their client gave them.
TEST_F(StandingStill, GiveCallsLongAfterADebuggerLetGoTheirTime) {
  {
    const auto let_go = daemon.HoldAsADebugger();
    Context().Sleep(300ms);
  }
  Context().Sleep(3s);  // longer than the calls are given
  std::vector<int32_t> calls;
  for (const char* text : {"second", "third"}) {
    calls.push_back(client.Post(std::string(kSendInput),
                                {{"content-type", "application/json"}, {"connect-timeout-ms", "2000"}}, input(text)));
  }
  for (const int32_t id : calls) EXPECT_EQ(client.Finish(Patiently(), id).status, 200) << client.stream(id).body;
  daemon.OutputUntil(window, "third");
}

// How a call in the tests below travels: its protocol and its version of HTTP.
enum class Way { kConnect, kGrpcWeb, kGrpcWebHttp2, kGrpc };

// A unary call on a connection of its own, with `timeout` in the protocol's own header; answers "ok" or the name of
// the code that it ended with.
std::string callWithTimeout(const TestDaemon& daemon, Way way, std::string_view timeout, std::string_view path,
                            const google::protobuf::Message& request) {
  if (way == Way::kConnect) {
    const std::string body = rpc::ToJson(request);
    Connection connection(DialTcp(Patiently(), daemon.address()));
    connection.Write(Patiently(), fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                              "Connect-Timeout-Ms: {}\r\nContent-Length: {}\r\n\r\n{}",
                                              path, daemon.address(), timeout, body.size(), body));
    http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
    const int status = answer.ReadHead(Patiently()).status;
    const std::string text = ReadAll(Patiently(), answer);
    if (status == 200) return "ok";
    const auto error = rpc::DecodeError(text);
    return error ? std::string(rpc::CodeName(error->code().value_or(Code::kUnknown))) : text;
  }
  std::string seen;
  if (way == Way::kGrpcWeb) {
    const std::string body = rpc::Envelope{0, rpc::ToJson(request)}.Encode();
    Connection connection(DialTcp(Patiently(), daemon.address()));
    connection.Write(Patiently(), fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/grpc-web+json"
                                              "\r\nGrpc-Timeout: {}\r\nContent-Length: {}\r\n\r\n{}",
                                              path, daemon.address(), timeout, body.size(), body));
    http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
    answer.ReadHead(Patiently());
    seen = ReadAll(Patiently(), answer);
  } else {
    const bool web = way == Way::kGrpcWebHttp2;
    const auto answer = http::Http2Post(Patiently(), daemon.address(), path,
                                        {{"content-type", web ? "application/grpc-web+proto" : "application/grpc"},
                                         {"grpc-timeout", std::string(timeout)}},
                                        rpc::Envelope{0, rpc::ToBinary(request)}.Encode());
    seen = answer.body;
    for (const auto& [name, value] : answer.headers) seen += fmt::format("\r\n{}: {}", name, value);
    for (const auto& [name, value] : answer.trailers) seen += fmt::format("\r\n{}: {}", name, value);
  }
  const size_t at = seen.find("grpc-status: ");
  if (at == std::string::npos) return seen;
  const auto code = ParseInt(std::string_view(seen).substr(at + 13, seen.find('\r', at) - at - 13));
  return *code == 0 ? "ok" : std::string(rpc::CodeName(static_cast<Code>(*code)));
}

// A call whose time is up before it acts has no effect and says so, over every protocol, however little time it was
// given; one that had time enough acts and says so. A client that sends such a call again makes one window, not two.
TEST(Connections, CarryOutNoCallWhoseTimeIsUpBeforeItActs) {
  const TestDaemon daemon;
  const std::string window = daemon.CreateWindow({"cat"});
  const struct {
    Way way;
    const char* timeout;
    bool may_be_in_time;  // a millisecond may be enough
  } cases[] = {
      {Way::kConnect, "0", false},  {Way::kConnect, "1", true},        {Way::kGrpcWeb, "1n", false},
      {Way::kGrpcWeb, "0S", false}, {Way::kGrpcWebHttp2, "1n", false}, {Way::kGrpc, "0S", false},
      {Way::kGrpc, "0n", false},    {Way::kGrpc, "1n", false},         {Way::kGrpc, "1m", true},
  };
  std::vector<std::string> typed, windows, spaces;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string name = fmt::format("late-{}", i);
    SCOPED_TRACE(fmt::format("{} {}", name, c.timeout));
    api::SendInputRequest input;
    input.set_session_id(window);
    input.set_data(name + "\n");
    api::CreateSessionRequest create;
    create.mutable_chat()->set_name(name);
    create.mutable_chat()->add_argv("cat");
    api::CreateWorkspaceRequest space;
    space.mutable_profile()->set_name(name);
    const std::pair<std::vector<std::string>&, std::string> answers[] = {
        {typed, callWithTimeout(daemon, c.way, c.timeout, "/korvel.v0.SessionService/SendInput", input)},
        {windows, callWithTimeout(daemon, c.way, c.timeout, "/korvel.v0.SessionService/CreateSession", create)},
        {spaces, callWithTimeout(daemon, c.way, c.timeout, "/korvel.v0.WorkspaceService/CreateWorkspace", space)},
    };
    for (const auto& [done, answer] : answers) {
      if (answer == "ok" && c.may_be_in_time) {
        done.push_back(name);
      } else {
        EXPECT_EQ(answer, "deadline_exceeded");
      }
    }
  }
  // Input goes to the window in order, so whatever came before this has come out before it.
  daemon.Type(window, "in time\n");
  const std::string output = daemon.OutputUntil(window, "in time");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = fmt::format("late-{}", i);
    EXPECT_EQ(Contains(output, name), std::ranges::count(typed, name) > 0) << name;
  }
  std::vector<std::string> made;
  for (const auto sessions = daemon.sessions().ListSessions(Patiently(), {});
       const auto& listed : sessions.sessions()) {
    if (listed.id() != window) made.push_back(listed.chat_name());
  }
  EXPECT_THAT(made, testing::UnorderedElementsAreArray(windows));
  made.clear();
  for (const auto spaces = daemon.workspaces().ListWorkspaces(Patiently(), {});
       const auto& listed : spaces.workspaces()) {
    if (listed.name().starts_with("late-")) made.push_back(listed.name());
  }
  EXPECT_THAT(made, testing::UnorderedElementsAreArray(spaces));
}

// A call whose time runs out while its handler waits, here for a window that ignores SIGTERM to end, says so in every
// protocol alike: deadline_exceeded, not canceled, which would say that its caller had left.
TEST(Connections, SayThatTheTimeOfACallRanOutWhileItWaited) {
  const TestDaemon daemon;
  const std::string window = daemon.CreateWindow({"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"});
  daemon.OutputUntil(window, "ready");
  api::KillSessionRequest kill;
  kill.set_session_id(window);
  for (const auto& [way, timeout] : {std::pair{Way::kConnect, "200"}, {Way::kGrpcWeb, "200m"}, {Way::kGrpc, "200m"}}) {
    EXPECT_EQ(callWithTimeout(daemon, way, timeout, "/korvel.v0.SessionService/KillSession", kill), "deadline_exceeded")
        << timeout;
  }
}

// Short calls, each on a new connection, from more clients at once than long calls leave room for, each a moment late
// with its request: each newcomer at the cap takes the place of one that has been answered, or of one that has sent
// nothing for a while, never of one whose request is just on its way, so every call is answered.
TEST(Connections, AnswerEveryCallOfNewcomersThatTakeOneAnothersPlaces) {
  constexpr int kDaemonDescriptors = 256, kLongCalls = 15;  // room for 21 connections, 15 long calls
  constexpr int kClients = 12, kCallsEach = 100;
  // As a client on a busy machine may take between its connecting and its request.
  constexpr Duration kBeforeTheRequest = 5ms;
  TestDaemon daemon({.start = false});
  startWithDescriptors(daemon, kDaemonDescriptors);
  const auto held = subscriptions(daemon, kLongCalls);
  std::atomic<int> answered = 0;
  std::mutex failing;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        for (int call = 0; call < kCallsEach; ++call) {
          const auto error = Try([&] {
            Connection connection(DialTcp(Patiently(), daemon.address()));
            std::this_thread::sleep_for(kBeforeTheRequest);
            connection.Write(Patiently(), handshakeRequest(daemon));
            if (answerOn(connection) != 200) throw Error("not answered 200");
          });
          if (!error) {
            ++answered;
            continue;
          }
          const std::lock_guard lock(failing);
          failures.push_back(error->message());
        }
      });
    }
  }
  EXPECT_EQ(answered, kClients * kCallsEach) << failures.size() << " failed, the first: " << failures.front();
}

// The fields of each line of the system's table of TCP sockets: "sl local_address rem_address st ... inode".
std::vector<std::vector<std::string_view>> tcpTable(const std::string& table) {
  std::vector<std::vector<std::string_view>> lines;
  for (const std::string_view line : Split(table, "\n")) {
    std::vector<std::string_view> fields;
    for (const std::string_view field : Split(line, " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() > 9) lines.push_back(std::move(fields));
  }
  return lines;
}

// A copy, for this process, of the daemon's end of the one connection that this process holds open to it. Throws when
// there is none, or more than one.
Fd daemonsEndOfOurConnection(const TestDaemon& daemon) {
  const std::string port = fmt::format(":{:04X}", *ParseInt<uint16_t>(SplitHostPort(daemon.address()).port));
  const std::string table = ReadFile("/proc/net/tcp");
  const auto lines = tcpTable(table);
  constexpr std::string_view kEstablished = "01";
  Strings ours;  // our ends' addresses, as the daemon's ends name their far ends
  for (const auto& fields : lines) {
    if (fields[2].ends_with(port) && fields[3] == kEstablished) ours.emplace_back(fields[1]);
  }
  if (ours.size() != 1) throw Error("{} connections to the daemon are open", ours.size());
  std::string inode;
  for (const auto& fields : lines) {
    if (fields[1].ends_with(port) && fields[2] == ours[0]) inode = fields[9];
  }
  const std::string link = fmt::format("socket:[{}]", inode);
  for (const DirEntry& entry : ListDir(fmt::format("/proc/{}/fd", daemon.pid()))) {
    if (ReadLink(entry.path).value_or("") != link) continue;
    const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, daemon.pid(), 0)));
    Fd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), *ParseInt<int>(entry.name), 0)));
    if (!copy) ThrowErrno("pidfd_getfd");
    return copy;
  }
  throw Error("the daemon holds no {}", link);
}

// A daemon that was killed may not have closed its ends of the idle connections yet when the next image serves, as on a
// loaded machine, where the system may deliver the end of a connection late; here a copy of its end keeps one open. The
// first call to the next image goes out on a connection of its own, rather than to the killed one, which would lose it.
TEST(Connections, OfAKilledImageCarryNoCallToTheNext) {
  TestDaemon daemon;
  daemon.Handshake();
  Fd killed_end = daemonsEndOfOurConnection(daemon);
  daemon.Stop(SIGKILL);
  daemon.Start();

  std::atomic<bool> reached_the_killed_image = false;
  TaskGroup watching;
  watching.Go("the killed image's end", [&](const Context& ctx) {
    char first;
    // Nothing comes but its end once the client has closed its side.
    if (!Poll(ctx, killed_end.get(), POLLIN) || ::recv(killed_end.get(), &first, 1, MSG_PEEK) <= 0) return;
    reached_the_killed_image = true;
    killed_end.Close();  // with the call unread in it: its client is reset
  });
  EXPECT_NO_THROW(daemon.Handshake());
  watching.Cancel();
  watching.Wait();
  EXPECT_FALSE(reached_the_killed_image);
}

// A bad value is named in the log with what is wrong with it, and the default serves.
TEST(Connections, KeepTheirDefaultsForBadSettings) {
  const TestDaemon daemon({.env = {"ORVANE_API_IDLE_TIMEOUT=soon", "ORVANE_API_BODY_GRACE=0s"}});
  Connection connection(DialTcp(Patiently(), daemon.address()));
  connection.Write(Patiently(), handshakeRequest(daemon));
  EXPECT_EQ(answerOn(connection), 200);
  const std::string log = daemon.log();
  const auto lines = Split(log, "\n");
  for (const char* name : {"ORVANE_API_IDLE_TIMEOUT", "ORVANE_API_BODY_GRACE"}) {
    const auto line = std::ranges::find_if(lines, [&](std::string_view text) { return Contains(text, name); });
    ASSERT_NE(line, lines.end()) << name;
    EXPECT_THAT(*line, HasSubstr("err=")) << name;
  }
}

}  // namespace
}  // namespace orvane
