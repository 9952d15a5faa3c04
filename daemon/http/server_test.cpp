#include "http/server.h"

#include <sys/socket.h>

#include "base/testing/testing.h"
#include "http/body_pace.h"
#include "http/client.h"
#include "http/disconnect_watcher.h"
#include "http/http1.h"
#include "http/serving.h"
#include "http/testing/http2_client.h"

namespace orvane::http {
namespace {

using namespace std::string_literals;

const std::string kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0"s;

// A HEADERS frame on stream 1 for "GET <path>".
std::string http2Get(const std::string& path) {
  const std::string block = "\x82\x86\x01\x01x\x04"s + static_cast<char>(path.size()) + path;
  return "\0\0"s + static_cast<char>(block.size()) + "\1\5\0\0\0\1"s + block;
}

// Numbered pieces, with now and then one larger than a socket takes at once.
constexpr int kPieces = 1500;
std::string pieceOf(int piece) {
  return piece % 300 == 299 ? std::string(300 * KiB, 'a' + piece % 26) : fmt::format("{};", piece);
}
std::string piecesBody() {
  std::string body;
  for (int piece = 0; piece < kPieces; ++piece) body += pieceOf(piece);
  return body;
}

// Pieces too large for a socket to take many of, each of a size of its own.
std::string offeredPiece(int piece) {
  return fmt::format("<{}>", piece) + std::string(40000 + 7 * piece, 'a' + piece % 26);
}

class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    router_.Add("/echo", [](const Context& ctx, Request& request, ResponseWriter& response) {
      Copy(ctx, *request.body, response);
      response.trailers.Add("X-Query", request.query);
    });
    router_.Add("/count", [](const Context& ctx, Request& request, ResponseWriter& response) {
      response.Send(ctx, 200, "text/plain", std::to_string(ReadAll(ctx, *request.body).size()));
    });
    router_.Add("/hello", [](const Context& ctx, Request&, ResponseWriter& response) {
      response.Send(ctx, 200, "text/plain", "hello");
    });
    router_.Add("/wait", [this](const Context& ctx, Request&, ResponseWriter& response) {
      ++waiting_;
      entered_.Set();
      release_.Wait(ctx) ? response.Write(ctx, "released") : void(cancelled_.Set());
    });
    router_.Add("/piecewise", [](const Context& ctx, Request&, ResponseWriter& response) {
      for (int piece = 0; piece < kPieces; ++piece) response.Write(ctx, pieceOf(piece));
    });
    // Offers pieces without waiting until the connection takes no more, and then goes on with both kinds of write.
    router_.Add("/offered", [this](const Context& ctx, Request&, ResponseWriter& response) {
      constexpr int kMorePieces = 40;
      response.Write(ctx, "");
      int piece = 0;
      Sent sent = Sent::kWhole;
      while (sent == Sent::kWhole) sent = response.TryWrite(offeredPiece(piece++));
      if (sent == Sent::kNothing) response.Write(ctx, offeredPiece(piece - 1));
      when_full_ = sent;
      entered_.Set();
      for (const int end = piece + kMorePieces; piece < end; ++piece) {
        if (piece % 3 == 0 || response.TryWrite(offeredPiece(piece)) == Sent::kNothing) {
          response.Write(ctx, offeredPiece(piece));
        }
      }
      offered_pieces_ = piece;
    });
    router_.Add("/throw/", [](const Context& ctx, Request& request, ResponseWriter& response) {
      if (request.path == "/throw/late") response.Write(ctx, "half");
      throw Error("broken");
    });
    router_.Add("/tunnel", [this](const Context& ctx, Request&, ResponseWriter& response) {
      const auto connection = response.Hijack();
      entered_.Set();
      connection->Write(ctx, "got " + ReadAll(ctx, *connection));
    });
  }

  Server& start(ServerOptions options = {}, Listener listener = Listener::Tcp("127.0.0.1:0")) {
    return server_.emplace(std::move(listener), router_, std::move(options));
  }
  std::string url(std::string_view path) { return fmt::format("http://{}{}", server_->address(), path); }

  Socket send(std::string_view bytes) {
    Socket socket = DialTcp(Patiently(), server_->address());
    socket.Write(Patiently(), bytes);
    return socket;
  }
  static std::string rest(Socket socket) { return ReadAll(Patiently(), socket); }

  Latch entered_, release_, cancelled_;
  std::atomic<Sent> when_full_ = Sent::kWhole;
  std::atomic<int> offered_pieces_ = 0;
  std::atomic<int> waiting_ = 0;  // handlers of /wait that have begun
  Router router_;
  std::optional<Server> server_;
};

TEST_F(ServerTest, AnswersPipelinedRequestsInTheirOwnFraming) {
  start();
  EXPECT_EQ(rest(send("HEAD /hello HTTP/1.1\r\n\r\n"
                      "POST /hello HTTP/1.1\r\nContent-Length: 6\r\n\r\nunread"
                      "POST /echo?a=b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nT: v\r\n\r\n"
                      "POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nold")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nKeep-Alive: timeout=120\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nKeep-Alive: timeout=120\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=120\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
            "X-Query: a=b\r\n\r\n"
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nold");
}

TEST_F(ServerTest, StreamsBothWaysAtOnce) {
  start();
  Connection connection(send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(MessageReader(connection, MessageReader::Kind::kResponse).ReadHead(Patiently()).status, 100);
  connection.Write(Patiently(), "3\r\none\r\n");
  MessageReader answer(connection, MessageReader::Kind::kResponse);
  EXPECT_EQ(answer.ReadHead(Patiently()).status, 200);
  EXPECT_EQ(ReadAll(Patiently(), answer, 3), "one");
  connection.Write(Patiently(), "3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_EQ(ReadAll(Patiently(), answer), "two");
  EXPECT_TRUE(answer.trailers().Has("x-query"));
}

TEST_F(ServerTest, NeverPassesOffAFailedHandlerAsASuccess) {
  const LogCapture log;
  start();
  EXPECT_EQ(Client().Get(Patiently(), url("/throw/early")).status, 500);
  EXPECT_THAT(log.text(), HasSubstr("broken"));
  Response late = Client().Get(Patiently(), url("/throw/late"));
  EXPECT_THAT([&] { ReadAll(Patiently(), late); }, ThrowsSentinel(ErrUnexpectedEof));
}

// A handler gets a path, never what would change the authority of a URL that it puts the path behind.
TEST_F(ServerTest, ServesOnlyPathsAndWholeUrls) {
  router_.Add("/where", [](const Context& ctx, Request& request, ResponseWriter& response) {
    response.Send(ctx, 200, "text/plain",
                  fmt::format("{} {} {}", request.headers.Get("Host"), request.path, request.query));
  });
  start();
  const struct {
    const char *target, *answer;
  } cases[] = {
      {"/where?a=b", "200 127.0.0.1 /where a=b"},
      {"http://localhost:1/where?a=b", "200 localhost:1 /where a=b"},
      {"HTTP://[::1]/where", "200 [::1] /where "},
      {"@127.0.0.1:1/where", "400"},
      {".evil.test/where", "400"},
      {"127.0.0.1:1", "400"},
      {"*", "400"},
      {"ftp://127.0.0.1/where", "400"},
      {"http:/where", "400"},
  };
  for (const auto& c : cases) {
    Connection connection(send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", c.target)));
    MessageReader answer(connection, MessageReader::Kind::kResponse);
    const int status = answer.ReadHead(Patiently()).status;
    const std::string body = ReadAll(Patiently(), answer);
    EXPECT_EQ(status == 200 ? fmt::format("200 {}", body) : std::to_string(status), c.answer) << c.target;
  }
}

TEST_F(ServerTest, HandsOverAConnectionWithWhatFollowedTheRequest) {
  start();
  Socket socket = send("GET /tunnel HTTP/1.1\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly");
  ASSERT_TRUE(entered_.Wait(Patiently()));
  socket.Write(Patiently(), " and late");
  socket.CloseWrite();
  EXPECT_EQ(rest(std::move(socket)), "got early and late");
}

// A request for /wait in each version of the protocol.
class Waiting : public ServerTest, public testing::WithParamInterface<std::string> {};
INSTANTIATE_TEST_SUITE_P(, Waiting, testing::Values("GET /wait HTTP/1.1\r\n\r\n", kHttp2Preface + http2Get("/wait")),
                         [](const auto& info) { return fmt::format("Http{}", info.index + 1); });

// A client that has gone resets the connection, as its system does on its behalf once it is sent anything.
TEST_P(Waiting, CancelsAnIdleHandlerWhenItsClientLeaves) {
  start();
  Socket socket = send(GetParam());
  ASSERT_TRUE(entered_.Wait(Patiently()));
  EXPECT_FALSE(cancelled_.IsSet());
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  socket.Close();
  EXPECT_TRUE(cancelled_.Wait(Patiently()));
}

// One that shuts down its side after a whole request has not left: it waits for the answer.
TEST_P(Waiting, AnswersAClientThatHalfClosesAfterItsRequest) {
  start();
  Socket socket = send(GetParam());
  socket.CloseWrite();
  ASSERT_TRUE(entered_.Wait(Patiently()));
  release_.Set();
  EXPECT_THAT(rest(std::move(socket)), HasSubstr("released"));
  EXPECT_FALSE(cancelled_.IsSet());
}

// Some clients that abandon a call shut down their side and close their socket, which says nothing more until it is
// sent something: while the handler runs, an HTTP/1.1 client that has shut down its side is sent an interim answer,
// which one that has left resets, and one that still reads skips before it takes its answer.
TEST_F(ServerTest, ProbesAClientThatShutDownItsSideWhileItsHandlerRuns) {
  start();
  Socket left = send("GET /wait HTTP/1.1\r\n\r\n");
  left.CloseWrite();
  ASSERT_TRUE(entered_.Wait(Patiently()));
  left.Close();
  EXPECT_TRUE(cancelled_.Wait(Patiently()));

  Socket reading = send("GET /wait HTTP/1.1\r\n\r\n");
  reading.CloseWrite();
  ASSERT_TRUE(Poll(Patiently(), reading.fd(), POLLIN));
  release_.Set();
  EXPECT_THAT(rest(std::move(reading)),
              AllOf(StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), EndsWith("released\r\n0\r\n\r\n")));
}

// The calls of a client that calls again and again, as one that types does for each keystroke, each leave the watcher
// to wake on its own rather than waking it: a call that then waits is still probed at its first probe time, whether it
// comes at once after them or once the watcher has woken for them and found nothing due.
TEST_F(ServerTest, ProbesAHalfClosedClientOnTimeAfterARunOfQuickCalls) {
  start();
  for (const Duration pause : {0ms, 1500ms}) {
    SCOPED_TRACE(fmt::format("a pause of {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
    // On one connection kept alive, whose end would wake the watcher.
    Connection calls(send(""));
    for (int call = 0; call < 50; ++call) {
      calls.Write(Patiently(), "GET /hello HTTP/1.1\r\n\r\n");
      MessageReader answer(calls, MessageReader::Kind::kResponse);
      ASSERT_EQ(answer.ReadHead(Patiently()).status, 200);
      ASSERT_EQ(ReadAll(Patiently(), answer), "hello");
    }
    Context().Sleep(pause);
    Socket reading = send("GET /wait HTTP/1.1\r\n\r\n");
    reading.CloseWrite();
    // The first probe comes a second after the handler began, the next only at five.
    EXPECT_TRUE(Poll(Timeout(DisconnectWatcher::kProbeTimes[1] - 1s), reading.fd(), POLLIN));
    char first[32] = {};
    EXPECT_THAT(std::string(first, reading.TryReceive(first).value_or(Socket::Received{}).count),
                StartsWith("HTTP/1.1 100 Continue"));
  }
  release_.Set();
}

// An HTTP/2 connection that has been idle too long says GOAWAY before it closes, so that the client sends its next
// request on a new connection rather than into one that is closing.
TEST_F(ServerTest, SaysGoAwayBeforeItClosesAnIdleHttp2Connection) {
  start({.idle_timeout = 100ms});
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  const int32_t id = client.Post("/echo", "text/plain", "hi");
  client.Finish(Patiently(), id);
  EXPECT_EQ(client.stream(id).body, "hi");
  EXPECT_FALSE(client.went_away());
  client.Exchange(Patiently(), [&] { return client.ended(); });
  EXPECT_TRUE(client.went_away());
}

// A client that reads only now and then, and so answers each PING a while after it came, never two within a second,
// still has its idle connection closed, told first: however it answers, it holds it little longer than the idle time.
TEST_F(ServerTest, ClosesAnIdleHttp2ConnectionWhoseClientAnswersPingsOnlyNowAndThen) {
  constexpr Duration kIdle = 2s, kLook = 1200ms;  // a look each more than a second apart, within the idle time
  constexpr int kMostLooks = 20;
  start({.idle_timeout = kIdle});
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  const int32_t id = client.Post("/echo", "text/plain", "hi");
  client.Finish(Patiently(), id);
  int looks = 0;
  for (; looks < kMostLooks && !client.ended(); ++looks) {
    Context().Sleep(kLook);
    // One read of what has come, and the answers to it.
    Try([&] { client.Exchange(Timeout(50ms), [read = false]() mutable { return std::exchange(read, true); }); });
  }
  EXPECT_TRUE(client.ended()) << "still open after " << looks << " looks";
  EXPECT_TRUE(client.went_away());
}

TEST_F(ServerTest, DropsMalformedTruncatedAndSlowRequestsWithoutALeak) {
  const LogCapture quiet;
  start({.head_timeout = 500ms, .body_timeout = 100ms, .idle_timeout = 100ms});
  const auto resources = [] { return std::pair(ListDir("/proc/self/task").size(), ListDir("/proc/self/fd").size()); };
  EXPECT_THAT(rest(send("GET /hello HTTP/1.1\r\n\r\n")), EndsWith("hello"));
  const auto before = resources();

  const std::string post = "POST /echo HTTP/1.1\r\n", chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string request;
    const char* answer;
  } cases[] = {
      {"", ""},
      {"\x16\3\1 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nHost", "HTTP/1.1 4"},
      {post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400"},
      {post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
      {post + "X: " + std::string(kMaxHeadBytes, 'x'), "HTTP/1.1 4"},
      {post + "Content-Length: 99999999999\r\n\r\n", "HTTP/1.1 500"},
      {chunked + "fffffffffffffffff\r\n", "HTTP/1.1 500"},
      {chunked + "zz\r\n", "HTTP/1.1 500"},
      {kHttp2Preface.substr(0, 20), ""},
      {kHttp2Preface + http2Get("/hello").substr(0, 12), ""},
      {kHttp2Preface + std::string(100, '\xff'), ""},
  };
  InParallel(2 * std::size(cases), [&](size_t i) {
    Socket socket = send(cases[i / 2].request);
    if (i % 2) socket.CloseWrite();
    EXPECT_THAT(rest(std::move(socket)), StartsWith(cases[i / 2].answer)) << i / 2;
  });
  EXPECT_TRUE(Eventually([&] { return resources().first <= before.first && resources().second <= before.second; }));
}

TEST_P(Waiting, ShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
  Server& server = start();
  Socket idle = send(""), busy = send(GetParam());
  ASSERT_TRUE(entered_.Wait(Patiently()));
  TaskGroup tasks;
  tasks.Go("stop", [&](const Context&) { EXPECT_TRUE(server.Shutdown(Patiently())); });
  EXPECT_EQ(rest(std::move(idle)), "");
  EXPECT_THAT([&] { send(""); }, ThrowsSentinel(ErrDial));
  release_.Set();
  EXPECT_THAT(rest(std::move(busy)), HasSubstr("released"));
}

TEST_P(Waiting, ShutdownCancelsWhatOutlastsItsLimit) {
  Server& server = start();
  Socket busy = send(GetParam());
  ASSERT_TRUE(entered_.Wait(Patiently()));
  EXPECT_FALSE(server.Shutdown(Timeout(10ms)));
  EXPECT_TRUE(cancelled_.Wait(Patiently()));
  // The handler gave up without an answer, which is no empty success.
  EXPECT_THAT(rest(std::move(busy)), Not(StartsWith("HTTP/1.1 200")));
}

std::shared_ptr<ConnectionLimits> limitsOf(size_t connections, size_t streams) {
  return std::make_shared<ConnectionLimits>(ConnectionLimits::Sizes{.connections = connections, .streams = streams});
}

// The status of the next answer, its body read.
int answerOn(Connection& connection) {
  MessageReader answer(connection, MessageReader::Kind::kResponse);
  const int status = answer.ReadHead(Patiently()).status;
  ReadAll(Patiently(), answer);
  return status;
}

TEST_F(ServerTest, AtTheCapANewConnectionTakesThePlaceOfTheLongestIdle) {
  constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\n\r\n";
  const auto limits = limitsOf(2, 2);
  start({.limits = limits});
  // Which has been idle longest is what the connections' threads said last, which may come a moment after the answer.
  const auto bothIdle = [&] { return Eventually([&] { return limits->idle() == 2; }); };
  Connection first(send(kHello)), second(send(kHello));
  EXPECT_EQ(answerOn(first), 200);
  EXPECT_EQ(answerOn(second), 200);
  ASSERT_TRUE(bothIdle());
  first.Write(Patiently(), kHello);
  EXPECT_EQ(answerOn(first), 200);
  ASSERT_TRUE(bothIdle());

  Connection third(send(kHello));
  EXPECT_EQ(answerOn(third), 200);
  EXPECT_FALSE(second.Fill(Patiently()));
  first.Write(Patiently(), kHello);
  EXPECT_EQ(answerOn(first), 200);
}

// A connection asked to close just as its request came serves it, which may take hours: another makes the room, or
// the connection itself as it tells its client to go, which an HTTP/2 one does all the same.
TEST(ConnectionLimitsTest, AConnectionAskedToCloseAsItsRequestCameLetsAnotherMakeRoom) {
  for (const bool it_leaves : {false, true}) {
    SCOPED_TRACE(it_leaves ? "it leaves" : "another makes room");
    ConnectionLimits limits({.connections = 2, .streams = 2});
    auto taken = limits.Admit(Patiently()), other = limits.Admit(Patiently());
    taken->SetIdle(true);
    std::unique_ptr<ConnectionLimits::Slot> newcomer;
    std::jthread admitting([&] { newcomer = limits.Admit(Patiently()); });
    ASSERT_TRUE(Eventually([&] { return taken->closing().Done(); }));
    taken->SetIdle(false);
    if (it_leaves) {
      taken->Leave();
    } else {
      other->SetIdle(true);
      ASSERT_TRUE(Eventually([&] { return other->closing().Done(); }));
      other.reset();
    }
    admitting.join();
    EXPECT_TRUE(newcomer);
  }
}

// One asked just as its request came serves it while another makes the room. As it then closes, it keeps its place
// rather than leave beside the one that left for the newcomer: one more would be leaving than there were newcomers,
// beyond the few that may be, and the oldest of them would be hurried, its client losing the answers that it had yet to
// read. Asked again, it leaves at once.
TEST(ConnectionLimitsTest, AConnectionThatServedTheRequestThatCameAsItWasAskedLeavesOnlyWhenAskedAgain) {
  constexpr size_t kRoom = 8;  // two may be leaving at once
  ConnectionLimits limits({.connections = kRoom, .streams = kRoom});
  std::vector<std::unique_ptr<ConnectionLimits::Slot>> slots;
  for (size_t i = 0; i < kRoom; ++i) {
    slots.push_back(limits.Admit(Patiently()));
    slots.back()->SetIdle(false);  // busy with its first request
  }
  // A newcomer asks the idle one, the one that makes room for it.
  const auto admitAsking = [&](ConnectionLimits::Slot& idle, const std::function<void()>& asked) {
    std::unique_ptr<ConnectionLimits::Slot> newcomer;
    idle.SetIdle(true);
    std::jthread admitting([&] { newcomer = limits.Admit(Patiently()); });
    EXPECT_TRUE(Eventually([&] { return idle.closing().Done(); }));
    asked();
    admitting.join();
    return newcomer;
  };
  ConnectionLimits::Slot& taken = *slots[0];
  std::vector<std::unique_ptr<ConnectionLimits::Slot>> newcomers;
  newcomers.push_back(admitAsking(taken, [&] {
    taken.SetIdle(false);  // its request came
    slots[1]->SetIdle(true);
    ASSERT_TRUE(Eventually([&] { return slots[1]->closing().Done(); }));
    slots[1]->Leave();
  }));
  newcomers.push_back(admitAsking(*slots[2], [&] { slots[2]->Leave(); }));
  for (const auto& newcomer : newcomers) ASSERT_TRUE(newcomer);
  // Its answer said that it closes, and it lingers as its client reads the rest, as a connection that closes does.
  taken.SetIdle(true);
  taken.Leave();
  EXPECT_FALSE(slots[1]->hurried().Done());
  EXPECT_EQ(limits.idle(), 1u);
  // The next newcomer has its place.
  auto next = limits.Admit(Patiently());
  EXPECT_TRUE(next);
  EXPECT_EQ(limits.idle(), 0u);
  EXPECT_TRUE(slots[1]->hurried().Done());  // three leave now, for three newcomers
}

// How long a client has sent nothing is counted from when its bytes came, however late the server reads them, and not
// while they wait unread.
TEST(ClientQuietTest, CountsFromWhenTheClientsLastBytesCame) {
  Listener listener = Listener::Tcp("127.0.0.1:0");
  Socket client = DialTcp(Patiently(), fmt::format("127.0.0.1:{}", listener.Port()));
  Connection server(std::move(listener.Accept(Patiently()).value()));
  client.Write(Patiently(), "x");
  ASSERT_TRUE(Eventually([&] { return HasUnread(server); }));
  ASSERT_TRUE(Eventually([&] { return ClientQuietFor(server) == Duration::zero(); }));
  Context().Sleep(300ms);  // while the server reads nothing
  ASSERT_TRUE(server.Fill(Patiently()));
  EXPECT_GE(ClientQuietFor(server), 250ms);
  client.Write(Patiently(), "y");
  ASSERT_TRUE(server.Fill(Patiently()));
  EXPECT_LT(ClientQuietFor(server), 250ms);
}

// A read of a body whose client is known to have been quiet that long finds it stopped at once: a newcomer may ask its
// connection to close while it waits.
TEST(SlowBodyPlaceTest, ABodyWhoseClientHasBeenQuietLongIsStoppedAtOnce) {
  ConnectionLimits limits({.connections = 2, .streams = 2});
  const BodyPace pace(1min, 1);
  bool trickling = false;
  SlowBodyPlace place(
      limits, [&](bool now) { trickling = now; }, Context());
  std::vector<bool> stopped;
  const auto read = [&](const Context&) {
    stopped.push_back(trickling);
    return size_t{1};
  };
  place.Read(Context(), pace, read, [] { return Duration::zero(); });
  place.Read(Context(), pace, read, [] { return kStoppedBody / 2; });
  place.Read(Context(), pace, read, [] { return kStoppedBody; });
  EXPECT_THAT(stopped, ElementsAre(false, false, true));
}

// A read whose thread ran rather than slept, as one that a sanitizer's code or a loaded machine holds back does, has
// kept its client waiting for none of that time: a deadline that passes meanwhile is put off, and the body goes on.
// Both the pace of the whole body and the pace of one that holds no place of its own, with every place held, are
// judged so.
TEST(BodyPaceTest, CountsNoneOfTheTimeThatTheServerTookToRead) {
  constexpr Duration kHeldBack = 400ms, kGrace = 100ms;  // three of the first beyond kSlowBody
  ConnectionLimits limits({.connections = 2, .streams = 2, .long_calls = 1});
  const Permit long_call = limits.TryHoldLongCall();
  std::vector<Permit> uploads;
  while (Permit upload = limits.TryHoldUpload()) uploads.push_back(std::move(upload));
  BodyPace pace(kGrace, GiB);
  SlowBodyPlace place(
      limits, [](bool) {}, Context());
  int reads = 0;
  // Held back at its first try, and past its deadline; then the byte has come.
  const auto read = [&](const Context& ctx) {
    if (reads++ > 0) return size_t{1};
    for (const Instant end = MonotonicNow() + kHeldBack; MonotonicNow() < end;) {
    }
    ctx.Check();
    return size_t{1};
  };
  for (int i = 0; i < 3; ++i) {
    reads = 0;
    EXPECT_EQ(
        pace.Read(Context(),
                  [&](const Context& ctx) { return place.Read(ctx, pace, read, [] { return Duration::zero(); }); }),
        1u);
  }
  EXPECT_LT(pace.waited(), kGrace);
}

TEST_F(ServerTest, AtTheCapAnHttp2ConnectionWithoutStreamsMakesRoomToo) {
  start({.limits = limitsOf(1, 1)});
  Http2TestClient idle(DialTcp(Patiently(), server_->address()));
  const int32_t id = idle.Post("/echo", "text/plain", "hi");
  idle.Finish(Patiently(), id);
  EXPECT_EQ(idle.stream(id).body, "hi");
  EXPECT_THAT(rest(send("GET /hello HTTP/1.0\r\n\r\n")), EndsWith("hello"));
  idle.Exchange(Patiently(), [] { return false; });
  EXPECT_TRUE(idle.ended());
}

// An HTTP/2 connection asked to make room gives its place up as it asks its client whether it reads, and serves on
// meanwhile: a call that a client which reads only now and then sends into it is served, though more connections leave
// after it than may at once: the one hurried for them is one that serves nothing.
TEST_F(ServerTest, AnHttp2ConnectionThatLeftServesItsCallWhileOthersLeaveAfterIt) {
  constexpr size_t kRoom = 8;  // two may be leaving at once
  constexpr std::string_view kWait = "GET /wait HTTP/1.1\r\n\r\n";
  const auto limits = limitsOf(kRoom, kRoom);
  start({.limits = limits});
  const auto idle = [&] {
    auto client = std::make_unique<Http2TestClient>(DialTcp(Patiently(), server_->address()));
    const int32_t id = client->Post("/hello", "text/plain", "");
    EXPECT_EQ(client->Finish(Patiently(), id).body, "hello");
    return client;
  };
  // The longest idle first, then two more that are asked after it; the other places are busy.
  const auto asked_first = idle();
  std::vector<std::unique_ptr<Http2TestClient>> asked_after;
  asked_after.push_back(idle());
  asked_after.push_back(idle());
  ASSERT_TRUE(Eventually([&] { return limits->idle() == 3; }));
  std::vector<Socket> busy;
  const auto admitBusy = [&] {
    const int before = waiting_;
    busy.push_back(send(kWait));
    ASSERT_TRUE(Eventually([&] { return waiting_ == before + 1; })) << "a newcomer, busy " << busy.size();
  };
  for (size_t i = 0; i + 3 < kRoom; ++i) admitBusy();

  admitBusy();  // the first is asked for it, and leaves
  const int32_t call = asked_first->Post("/wait", "text/plain", "");
  asked_first->Exchange(Patiently(), [] { return true; });  // sent, and nothing read
  ASSERT_TRUE(Eventually([&] { return waiting_ == static_cast<int>(kRoom) - 1; })) << "the call of the one that left";
  admitBusy();
  admitBusy();  // one more leaving than may
  release_.Set();
  const Http2TestClient::Stream& answer = asked_first->Finish(Patiently(), call);
  EXPECT_TRUE(answer.closed) << "the connection closed before its call was answered";
  EXPECT_EQ(answer.body, "released");
  EXPECT_FALSE(cancelled_.IsSet());
}

TEST_F(ServerTest, AtTheCapLeavesNewConnectionsQueuedWhileNoneIsIdle) {
  start({.limits = limitsOf(1, 1)});
  Socket busy = send("GET /wait HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(entered_.Wait(Patiently()));
  Socket waiting = send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(Poll(Timeout(50ms), waiting.fd(), POLLIN));
  release_.Set();
  EXPECT_THAT(rest(std::move(waiting)), EndsWith("hello"));
}

TEST_F(ServerTest, RefusesHttp2StreamsBeyondTheServersShare) {
  start({.limits = limitsOf(4, 2)});
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  const int32_t ids[] = {client.Post("/wait", "text/plain", ""), client.Post("/wait", "text/plain", ""),
                         client.Post("/wait", "text/plain", "")};
  client.Finish(Patiently(), ids[2]);
  EXPECT_EQ(client.stream(ids[2]).error, 7u);  // REFUSED_STREAM
  release_.Set();
  client.Exchange(Patiently(), [&] { return client.stream(ids[0]).closed && client.stream(ids[1]).closed; });
  for (const int32_t id : {ids[0], ids[1]}) EXPECT_THAT(client.stream(id).body, "released") << id;
}

// Whatever connection finds the process's streams all taken, and whether or not it has seen the server's settings, its
// client learns that it may send the request again.
TEST_F(ServerTest, RefusesAStreamOnAnotherConnectionAsSafeToRetry) {
  start({.limits = limitsOf(4, 2)});
  Http2TestClient holding(DialTcp(Patiently(), server_->address()));
  const int32_t held[] = {holding.Post("/wait", "text/plain", ""), holding.Post("/wait", "text/plain", "")};
  holding.Exchange(Patiently(), [&] { return holding.AnnouncedStreams() == 2; });
  ASSERT_TRUE(Eventually([&] { return waiting_ == 2; }));
  Http2TestClient other(DialTcp(Patiently(), server_->address()));
  const int32_t hello = other.Post("/hello", "text/plain", "");
  other.Finish(Patiently(), hello);
  EXPECT_EQ(other.stream(hello).error, 7u);
  const int32_t again = other.Post("/hello", "text/plain", "");
  other.Finish(Patiently(), again);
  EXPECT_EQ(other.stream(again).error, 7u);
  release_.Set();
  holding.Exchange(Patiently(), [&] { return holding.stream(held[0]).closed && holding.stream(held[1]).closed; });
}

// Past the grace, a body must come at the minimum rate while its handler waits for it; the client gives up its request.
TEST_F(ServerTest, AbandonsABodyThatComesTooSlowly) {
  start({.body_grace = 100ms});
  const std::string head = "POST /count HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
  Connection stalled(send(head + "x"));
  EXPECT_EQ(answerOn(stalled), 408);
  EXPECT_FALSE(stalled.Fill(Patiently()));

  Socket dripping = send(head);
  while (!Poll(Timeout(20ms), dripping.fd(), POLLIN) && !Try([&] { dripping.Write(Patiently(), "x"); })) continue;
  EXPECT_THAT(rest(std::move(dripping)), AllOf(StartsWith("HTTP/1.1 408 "), HasSubstr("\r\nConnection: close\r\n")));

  // On HTTP/2 the stream is reset, and the connection serves on.
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  const int32_t slow = client.Begin("/count", {}, "x");
  client.Finish(Patiently(), slow);
  EXPECT_EQ(client.stream(slow).error, 8u);  // CANCEL
  const int32_t dripping_stream = client.Begin("/count", {}, "");
  for (const Context patiently = Patiently(); !client.stream(dripping_stream).closed;) {
    patiently.Check();
    client.Append(dripping_stream, "x");
    Try([&] { client.Exchange(Timeout(20ms), [&] { return client.stream(dripping_stream).closed; }); });
  }
  EXPECT_EQ(client.stream(dripping_stream).error, 8u);
  const int32_t next = client.Post("/count", "text/plain", "four");
  client.Finish(Patiently(), next);
  EXPECT_EQ(client.stream(next).body, "4");
}

TEST_F(ServerTest, TakesABodyThatComesSlowlyButSteadily) {
  constexpr size_t kPieceBytes = 64 * KiB, kPieces = 16;
  start({.body_grace = 100ms});
  Connection connection(send(fmt::format("POST /count HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kPieces * kPieceBytes)));
  // About 1.3 MB/s.
  for (size_t i = 0; i < kPieces && !Poll(Timeout(50ms), connection.socket().fd(), POLLIN); ++i) {
    connection.Write(Patiently(), std::string(kPieceBytes, 'x'));
  }
  MessageReader answer(connection, MessageReader::Kind::kResponse);
  EXPECT_EQ(answer.ReadHead(Patiently()).status, 200);
  EXPECT_EQ(ReadAll(Patiently(), answer), std::to_string(kPieces * kPieceBytes));
}

// Handlers write their own short answers while the writing thread sleeps, and leave it what the socket cannot take:
// the streams of one connection must still arrive whole and in order.
TEST_F(ServerTest, KeepsEveryHttp2StreamInOrderWhoeverWritesIt) {
  start();
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  std::vector<int32_t> ids;
  for (int stream = 0; stream < 4; ++stream) ids.push_back(client.Post("/piecewise", "text/plain", ""));
  client.Exchange(Patiently(),
                  [&] { return std::ranges::all_of(ids, [&](int32_t id) { return client.stream(id).closed; }); });
  const std::string expected = piecesBody();
  for (const int32_t id : ids) {
    EXPECT_EQ(client.stream(id).status, 200) << id;
    EXPECT_TRUE(client.stream(id).body == expected) << id << ": " << client.stream(id).body.size() << " bytes";
  }
}

// A write that never waits takes what the socket takes, and the next write sends what it left before anything else.
TEST_F(ServerTest, SendsWhatAWriteThatNeverWaitsLeftBeforeAnythingElse) {
  const auto expected = [&] {
    std::string body;
    for (int piece = 0; piece < offered_pieces_; ++piece) body += offeredPiece(piece);
    return body;
  };
  start();
  Connection connection(send("GET /offered HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(entered_.Wait(Patiently()));
  MessageReader answer(connection, MessageReader::Kind::kResponse);
  EXPECT_EQ(answer.ReadHead(Patiently()).status, 200);
  const std::string body = ReadAll(Patiently(), answer);
  EXPECT_EQ(when_full_, Sent::kPart);
  EXPECT_TRUE(body == expected()) << body.size() << " bytes of " << expected().size();

  // On HTTP/2 what the socket does not take is the writing thread's; the stream's window ends such writes first.
  Http2TestClient client(DialTcp(Patiently(), server_->address()));
  const int32_t id = client.Post("/offered", "text/plain", "");
  client.Finish(Patiently(), id);
  EXPECT_EQ(when_full_, Sent::kNothing);
  EXPECT_TRUE(client.stream(id).body == expected()) << client.stream(id).body.size() << " bytes";
}

TEST_F(ServerTest, QueuesConnectionsForASuccessor) {
  constexpr std::string_view kRequest = "GET /hello HTTP/1.0\r\n\r\n";
  start();
  // One that is open is closed.
  Connection open(send("GET /hello HTTP/1.1\r\n\r\n"));
  MessageReader answer(open, MessageReader::Kind::kResponse);
  ASSERT_EQ(answer.ReadHead(Patiently()).status, 200);
  EXPECT_EQ(ReadAll(Patiently(), answer), "hello");
  server_->Drain(Patiently(), "handing over");
  EXPECT_FALSE(open.Fill(Patiently()));
  Socket while_drained = send(kRequest);
  EXPECT_FALSE(Poll(Timeout(50ms), while_drained.fd(), POLLIN));
  server_->Resume();
  EXPECT_THAT(rest(std::move(while_drained)), EndsWith("hello"));

  Fd inherited = server_->DuplicateListener();
  EXPECT_TRUE(server_->Shutdown(Patiently()));
  Socket in_between = send(kRequest);
  start({}, Listener(std::move(inherited)));
  EXPECT_THAT(rest(std::move(in_between)), EndsWith("hello"));
}

}  // namespace
}  // namespace orvane::http
