// What no well-behaved outside client shows; tests/interop/rpc.test.mjs has the rest.

#include <sys/socket.h>

#include "base/testing/testing.h"
#include "http/gzip.h"
#include "http/testing/http2_client.h"
#include "http/testing/test_server.h"
#include "korvel/v0/stats.rpc.h"
#include "rpc/envelope.h"
#include "rpc/serve.h"
#include "rpc/testing/scripted_service.h"
#include "rpc/testing/support.h"

namespace orvane::rpc {
namespace {

using namespace std::string_literals;

// Runs a real server on the loopback interface and offers two ways to it: post() sends hand-made
// requests, for what the generated client would never send, and client_ makes ordinary calls. Each
// test gets its own server, so one may shut it down without harm to the others.
class RpcTest : public testing::Test {
 protected:
  // Called while server_ is being initialized, so it may use only members declared before that
  // one, which here is service_.
  http::Router routes() {
    http::Router router;
    MountSessionService(router, service_);
    return router;
  }

  std::string url() const { return "http://" + server_.address(); }

  // The status, a blank and the body.
  std::string post(const std::string& method, http::Headers headers, std::string_view body) {
    // The method's name is appended as it stands, so a test can form paths that match no
    // procedure. The body is read to its end, which for gRPC-Web includes the trailers with the
    // status.
    auto answer =
        http::Client().Do(Patiently(), {"POST", url() + "/korvel.v0.SessionService/" + method, headers, body});
    return fmt::format("{} {}", answer.status, ReadAll(Patiently(), answer));
  }

  // Runs AttachSession to its end and hands each message to `receive` on the way. An exception
  // from `receive`, or the call's own error, comes out of here.
  void attach(const Context& ctx, std::string_view request, std::function<void(const api::OutputChunk&)> receive) {
    StreamTo<api::OutputChunk> output(std::move(receive));
    client_.AttachSession(ctx, Proto<api::AttachSessionRequest>(request), output);
  }

  // The order of these three matters: the server's routes refer to the service, and the client's
  // URL needs the address that the server has bound. They are destroyed in reverse, so the service
  // outlives the server that calls it.
  ScriptedService service_;
  // Port 0 lets the kernel pick a free port, so tests can run side by side.
  http::Server server_{Listener::Tcp("127.0.0.1:0"), routes()};
  // The extra slashes must be dropped from the base URL: the router matches exact paths, so a path
  // with one slash too many would get a 404.
  SessionServiceClient client_{Channel(url() + "//")};
};

TEST_F(RpcTest, AnswersOnlyAnExactPathMethodAndMediaType) {
  // A wrong case, an empty name and a longer path: neither case folding nor prefix matching may
  // find a method.
  for (const char* method : {"sendInput", "", "SendInput/x"}) {
    EXPECT_EQ(post(method, {{"Content-Type", "application/json"}}, "{}"), "404 404 page not found\n") << method;
  }
  const auto get = http::Client().Get(Patiently(), url() + "/korvel.v0.SessionService/SendInput");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");

  EXPECT_EQ(post("SendInput", {}, "{}"), "415 ");
  for (const char* type : {"text/plain", "text/plain; application/json", "application/x-www-form-urlencoded",
                           "multipart/form-data", "application/jsonp", "application/connect+json"}) {
    EXPECT_EQ(post("SendInput", {{"Content-Type", type}}, "{}"), "415 ") << type;
  }
  // AttachSession streams, so it refuses the unary media type, just as the unary SendInput refuses
  // application/connect+json above.
  EXPECT_EQ(post("AttachSession", {{"Content-Type", "application/json"}}, "{}"), "415 ");
  // The media type is compared without regard to case and its parameter is accepted. The unknown
  // field "extra" is ignored, and the 64-bit sequence number comes back as a string.
  EXPECT_EQ(post("SendInput", {{"Content-Type", "Application/JSON;charset=UTF-8"}}, R"({"seq": 7, "extra": [{}]})"),
            R"(200 {"appliedSeq":"7"})");
}

TEST_F(RpcTest, ExplainsWhatIsWrongWithARequest) {
  // The two families report errors differently: a JSON or proto call through the HTTP status and a
  // JSON body, a gRPC-Web call through the grpc-status in its trailers.
  const http::Headers::Field json{"Content-Type", "application/json"}, web{"Content-Type", "application/grpc-web"};
  // An envelope is one byte of flags and four of length, highest byte first, then the payload. The
  // empty message is thus five zero bytes, not an empty body.
  const std::string empty_message = Envelope().Encode();
  // `answer` need only occur somewhere in the reply. Among the gRPC-Web bodies, no message or two
  // give 12; a prefix cut short, or one that announces 1 MiB before a single byte, gives 3; an
  // announced 4 GiB gives 8; and a compressed flag without an agreed encoding gives 13. A timeout
  // without a unit is refused, while the longest one that can be written, 99999999 hours, must
  // pass without overflowing.
  const struct {
    http::Headers headers;
    std::string body;
    const char* answer;
  } cases[] = {
      {{json}, "", R"(400 {"code":"invalid_argument","message":"zero-length payload is not a valid JSON object"})"},
      {{{"Content-Type", "application/proto"}}, "\x0a\x05x", R"(400 {"code":"invalid_argument")"},
      {{json, {"Content-Encoding", "gzip"}}, "{}", R"(400 {"code":"invalid_argument")"},
      {{json, {"Content-Encoding", "br"}}, "{}", R"(501 {"code":"unimplemented")"},
      {{json, {"Connect-Timeout-Ms", "-1"}}, "{}", "invalid timeout"},
      {{json, {"Connect-Protocol-Version", "2"}}, "{}", R"(400 {"code":"invalid_argument")"},
      {{web, {"Grpc-Timeout", "5"}}, empty_message, "grpc-status: 3\r\n"},
      {{web, {"Grpc-Timeout", "99999999H"}}, empty_message, "grpc-status: 0\r\n"},
      {{web}, "", "grpc-status: 12\r\n"},
      {{web}, empty_message + empty_message, "grpc-status: 12\r\n"},
      {{web}, "\0\0"s, "grpc-status: 3\r\n"},
      {{web}, "\0\0\x10\0\0!"s, "grpc-status: 3\r\n"},
      {{web}, "\0\xff\xff\xff\xff"s, "grpc-status: 8\r\n"},
      {{web}, "\1\0\0\0\0"s, "grpc-status: 13\r\n"},
  };
  for (const auto& c : cases) EXPECT_THAT(post("SendInput", c.headers, c.body), HasSubstr(c.answer)) << Quote(c.body);
}

TEST_F(RpcTest, TellsAHandlerWhoCallsAndKeepsTheConnectionAcrossStreams) {
  // The scripted service reports its caller in a session's fields: the client's name as the chat
  // name, its address as the working directory.
  const api::Session before = client_.ListSessions(Patiently(), {}).sessions(0);
  EXPECT_EQ(before.chat_name(), "orvaned");
  EXPECT_THAT(before.cwd(), StartsWith("127.0.0.1:"));
  Recorded<api::OutputChunk> output;
  client_.AttachSession(Patiently(), Proto<api::AttachSessionRequest>(R"({"fromOffset": 3})"), output);
  EXPECT_THAT(output.messages(), SizeIs(3));
  // The address includes the client's port, so an equal one means that the stream left its
  // connection fit for the next call.
  EXPECT_EQ(client_.ListSessions(Patiently(), {}).sessions(0).cwd(), before.cwd());
}

TEST_F(RpcTest, CompressesEveryUnaryAnswerButOnlyStreamMessagesThatGzipCanShorten) {
  // Asks for gzip by hand and returns the raw answer, so that the tests below see the compressed
  // bytes and decompress them themselves.
  const auto relay = [&](size_t bytes) {
    api::RelayHttpRequest request;
    request.set_body(std::string(bytes, 'a'));
    const http::Headers headers{{"Content-Type", "application/proto"}, {"Accept-Encoding", "gzip"}};
    return http::Client().Do(Patiently(),
                             {"POST", url() + "/korvel.v0.SessionService/RelayHttp", headers, ToBinary(request)});
  };
  const auto bodyOf = [](const std::string& bytes) {
    api::RelayHttpResponse response;
    FromBinary(bytes, response);
    return response.body();
  };
  auto small = relay(10);
  // Even ten bytes are compressed, though gzip's own header and trailer make so short a body
  // longer.
  EXPECT_EQ(small.headers.Get("Content-Encoding"), "gzip");
  Strings fields;
  for (const auto& [name, value] : small.headers) fields.push_back(name + ": " + value);
  // The list is exact and in order, so a header added to the answer fails here.
  EXPECT_THAT(fields, ElementsAre("Accept-Encoding: gzip", "Content-Encoding: gzip", "Content-Type: application/proto",
                                  StartsWith("Content-Length: "), StartsWith("Keep-Alive: timeout=")));
  EXPECT_EQ(bodyOf(Decompress(ReadAll(Patiently(), small), Code::kInternal)), std::string(10, 'a'));
  auto large = relay(64 * KiB);
  EXPECT_EQ(large.headers.Get("Content-Encoding"), "gzip");
  const std::string compressed = ReadAll(Patiently(), large);
  EXPECT_LT(compressed.size(), KiB);
  EXPECT_EQ(bodyOf(Decompress(compressed, Code::kInternal)), std::string(64 * KiB, 'a'));

  // A streaming call negotiates the encoding of its messages under a Connect header of its own,
  // not under Accept-Encoding.
  const http::Headers headers{{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}};
  const std::string request = Envelope{0, ToBinary(Proto<api::AttachSessionRequest>(R"({"fromOffset": 2})"))}.Encode();
  auto stream =
      http::Client().Do(Patiently(), {"POST", url() + "/korvel.v0.SessionService/AttachSession", headers, request});
  EXPECT_EQ(stream.headers.Get("Connect-Content-Encoding"), "gzip");
  std::vector<uint8_t> flags;
  while (const auto envelope = Envelope::Read(Patiently(), stream)) flags.push_back(envelope->flags);
  // The stream agreed on gzip, yet both short messages leave with flags 0, uncompressed: the
  // choice is made message by message. The end-of-stream envelope comes last.
  EXPECT_THAT(flags, ElementsAre(0, 0, Envelope::kEndOfStream));
}

TEST_F(RpcTest, AStreamEndsWithItsReceiverItsContextOrItsServer) {
  // This session sends a message and then stays open, so the stream can end only through what the
  // test does to it.
  constexpr std::string_view kHang = R"({"sessionId": "hang", "fromOffset": 1})";
  const auto refuse = [](auto&) { throw Error(Code::kAborted, "enough"); };
  EXPECT_THAT([&] { attach(Patiently(), R"({"sessionId": "flood"})", refuse); }, ThrowsCode(Code::kAborted, "enough"));
  CancelScope scope(Patiently());
  // Canceled from inside the receiver, so the stream is certain to be under way when its context
  // ends.
  EXPECT_THAT([&] { attach(scope, kHang, [&](auto&) { scope.Cancel(); }); }, ThrowsCode(Code::kCanceled));
  EXPECT_THAT([&] { attach(Timeout(50ms), kHang, [](auto&) {}); }, ThrowsCode(Code::kDeadlineExceeded));
  // The server learns only after a while that a client has gone, hence the wait. It shows that the
  // handlers of the streams given up above end too, rather than run on for nobody.
  EXPECT_TRUE(Eventually([&] { return service_.running() == 0; }));

  // Shutdown runs inside the receiver, so the client reads nothing more until it returns. It must
  // therefore end the open stream by itself and not wait for the client to finish.
  const auto stop = [&](auto&) { EXPECT_TRUE(server_.Shutdown(Patiently())); };
  EXPECT_THAT([&] { attach(Patiently(), kHang, stop); }, ThrowsCode(Code::kUnavailable, "shutting down"));
  // The stopped server no longer listens, so a new call is refused at the connection, another
  // message under the same code.
  EXPECT_THAT([&] { client_.SendInput(Patiently(), {}); }, ThrowsCode(Code::kUnavailable, "connection refused"));
}

TEST_F(RpcTest, ClientsCanBeJoinedBehindOneInterfaceAndIntercepted) {
  // The generated clients inherit their interfaces virtually, and so must this one: Remote then
  // has one SessionService, whose methods the client overrides. With plain inheritance it would
  // hold two, and a call through Joined would reach the one that only throws.
  struct Joined : virtual SessionService, virtual StatsService {};
  struct Remote : Joined, SessionServiceClient, StatsServiceClient {
    explicit Remote(const Channel& channel) : SessionServiceClient(channel), StatsServiceClient(channel) {}
  } remote(Channel(url(), [](const Context& ctx, bool, const auto& call) { Wrapping("node a", [&] { call(ctx); }); }));
  Joined& joined = remote;
  // The scripted service leaves StageFiles to the generated default, so the error crosses the wire
  // and gains its "node a: " prefix from the channel's wrapper.
  EXPECT_THAT([&] { joined.StageFiles(Patiently(), {}); },
              ThrowsCode(Code::kUnimplemented, "node a: korvel.v0.SessionService.StageFiles is not implemented"));
  // StatsService is not mounted on this server, so the router's plain 404 has to be turned into
  // the same code.
  EXPECT_THAT([&] { joined.GetHostStats(Patiently(), {}); }, ThrowsCode(Code::kUnimplemented, "node a: 404 Not Found"));
}

// Each procedure's head is made once per channel; what differs from call to call must still differ.
TEST(Channel, SendsEachCallWithItsOwnPathLengthAndTimeLimit) {
  api::SendInputResponse answer;
  answer.set_applied_seq(1);
  const http::TestServer server(http::Answering(200, answer.SerializeAsString(), "application/proto"));
  SessionServiceClient client{Channel(server.url() + "/")};
  api::SendInputRequest input;
  // Two inputs of different length, each sent with a time limit and then without one. With the
  // KillSession call below, the requests at 0, 2 and 4 carry a limit and those at 1 and 3 do not,
  // which the check of `i % 2` relies on.
  for (const std::string data : {"x", "a longer piece of input"}) {
    input.set_data(data);
    client.SendInput(Patiently(), input);
    client.SendInput(Context(), input);
  }
  client.KillSession(Context().WithTimeout(5s), {});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(request.path, i < 4 ? "/korvel.v0.SessionService/SendInput" : "/korvel.v0.SessionService/KillSession");
    EXPECT_EQ(request.headers.Get("Content-Type"), "application/proto");
    EXPECT_EQ(request.headers.Get("Connect-Protocol-Version"), "1");
    EXPECT_EQ(request.headers.Get("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.headers.Has("Connect-Timeout-Ms"), i % 2 == 0);
  }
  EXPECT_NE(requests[0].body, requests[2].body);
  // The header gives the time left, which can be a little under the five seconds but never over.
  EXPECT_LE(ParseInt<int64_t>(requests[4].headers.Get("Connect-Timeout-Ms")).value_or(0), 5000);

  // A URL that cannot be used fails every call alike, and is not kept for the next.
  SessionServiceClient unusable{Channel("ftp://127.0.0.1:1")};
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT([&] { unusable.SendInput(Patiently(), {}); },
                ThrowsCode(Code::kUnavailable, "unsupported protocol scheme \"ftp\""));
  }
}

// Copies of one channel share what they prepare: calls from many threads, to more procedures than a channel keeps,
// unary and streaming alike under one name, each leave with their own path, framing, length and time limit.
TEST(Channel, KeepsEveryCallItsOwnWhileCopiesCallFromManyThreads) {
  // Answers in the form that the request asks for: an empty body is a valid empty message for a
  // unary call, and a lone end-of-stream envelope is a complete stream without messages.
  const http::TestServer server([](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    if (request.headers.Get("Content-Type") == "application/proto") {
      return response.Send(ctx, 200, "application/proto", "");
    }
    response.Send(ctx, 200, "application/connect+proto",
                  Envelope{.flags = Envelope::kEndOfStream, .payload = "{}"}.Encode());
  });
  const Channel channel(server.url());
  // Each thread starts 37 procedures after the one before, so their ranges overlap while together
  // they cover all 300 names. For example, /test.Service/M37 is a unary call in thread 0, at i =
  // 37, and a streaming one in thread 1, at i = 0.
  constexpr int kThreads = 8, kCalls = 120, kProcedures = 300;
  InParallel(kThreads, [&](size_t t) {
    const Channel copy = channel;
    for (int i = 0; i < kCalls; ++i) {
      const std::string procedure = fmt::format("/test.Service/M{}", (t * 37 + i) % kProcedures);
      const bool streaming = i % 3 == 0, timed = i % 2 == 0;
      api::SendInputRequest input;
      // The body describes its own call, since requests from eight threads arrive in no fixed
      // order. The padding gives the calls of one thread bodies of different lengths, so a
      // Content-Length left over from another call would show.
      input.set_data(fmt::format("{} {:d} {:d} {}", procedure, streaming, timed, std::string(i, 'x')));
      const Context ctx = timed ? Patiently() : Context();
      api::SendInputResponse output;
      streaming ? copy.CallStream(ctx, procedure, input, output, [] {}) : copy.Call(ctx, procedure, input, output);
    }
  });

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), size_t{kThreads * kCalls});
  for (const auto& request : requests) {
    const bool enveloped = request.headers.Get("Content-Type") == "application/connect+proto";
    api::SendInputRequest input;
    // A streaming request has the five bytes of its envelope's prefix before the message.
    ASSERT_TRUE(input.ParseFromString(request.body.substr(enveloped ? 5 : 0))) << request.path;
    const auto sent = Split(input.data(), " ");
    // At i = 0 the padding is empty, but the blank before it still yields a fourth, empty part.
    ASSERT_EQ(sent.size(), 4u) << input.data();
    SCOPED_TRACE(input.data());
    EXPECT_EQ(request.path, sent[0]);
    EXPECT_EQ(enveloped, sent[1] == "1");
    EXPECT_EQ(request.headers.Get(enveloped ? "Connect-Accept-Encoding" : "Accept-Encoding"), "gzip");
    EXPECT_FALSE(request.headers.Has(enveloped ? "Accept-Encoding" : "Connect-Accept-Encoding"));
    EXPECT_EQ(request.headers.Get("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.headers.Has("Connect-Timeout-Ms"), sent[2] == "1");
    // Prepared heads serve both kinds of call, so a second Content-Type beside the first would be
    // a sign of mixing.
    EXPECT_EQ(request.headers.Values("Content-Type").size(), 1u);
  }
}

TEST(Channel, NeverTakesAStrangeAnswerForASuccess) {
  // In order: a proxy's error page; a success of the wrong media type; a stream that stops after a
  // whole message but without its end-of-stream envelope; one cut off after announcing nine bytes;
  // and an end-of-stream envelope whose JSON is broken.
  const struct {
    int status;
    std::string body;
    const char* type;
    Code code;
  } cases[] = {
      {502, "<html>", "text/html", Code::kUnavailable},
      {200, "", "text/html", Code::kUnknown},
      {200, Envelope().Encode(), "application/connect+proto", Code::kInternal},
      {200, "\0\0\0\0\x09"s, "application/connect+proto", Code::kUnavailable},
      {200, Envelope{Envelope::kEndOfStream, "{"}.Encode(), "application/connect+proto", Code::kInternal},
  };
  for (const auto& c : cases) {
    const http::TestServer server(http::Answering(c.status, c.body, c.type));
    Recorded<api::OutputChunk> output;
    EXPECT_THAT([&] { SessionServiceClient(Channel(server.url())).AttachSession(Patiently(), {}, output); },
                ThrowsCode(c.code))
        << Quote(c.body);
  }
}

TEST(Channel, BoundsWhatAServerAnswersAsARequestIsBounded) {
  // One byte over the limit, 96 * 1048576 + 1 = 100663297. Being all zeros, it shrinks to a small
  // body under gzip, so only a limit on the decompressed size can catch that case.
  const std::string over_cap(kMaxMessageBytes + 1, '\0');
  const struct {
    std::string body;
    // The third body is a prefix alone: its length 06 00 00 01 is again 100663297, and the call
    // must fail on that announcement, as no payload follows.
    const char* type;
    const char* encoding;
    const char* error;
  } cases[] = {
      {over_cap, "application/proto", "", "message of 100663297 bytes is larger than the limit of 96 MiB"},
      {http::Gzip(over_cap), "application/proto", "gzip", "decompressed message is larger than the limit of 96 MiB"},
      {"\0\x06\0\0\x01"s, "application/connect+proto", "", "message of 100663297 bytes is larger"},
  };
  for (const auto& c : cases) {
    const http::TestServer server([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
      if (*c.encoding) response.headers.Set("Content-Encoding", c.encoding);
      response.Send(ctx, 200, c.type, c.body);
    });
    SessionServiceClient client{Channel(server.url())};
    EXPECT_THAT(
        [&] {
          // The media type also selects the kind of call. The cast to void lets this branch return
          // early from a lambda that returns nothing.
          if (std::string_view(c.type) == "application/proto") return void(client.SendInput(Patiently(), {}));
          Recorded<api::OutputChunk> output;
          client.AttachSession(Patiently(), {}, output);
        },
        ThrowsCode(Code::kResourceExhausted, c.error))
        << c.error;
  }
}

}  // namespace
}  // namespace orvane::rpc

namespace orvane::rpc {
namespace {

// TcpExt's count of connection requests that a full listening queue dropped.
uint64_t listenOverflows() {
  // Linux writes this table as pairs of lines, the names and then their values. Both start with
  // the same label, so a name and its value have the same index.
  const std::string text = ReadFile("/proc/net/netstat");
  const auto lines = Split(text, "\n");
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const auto names = Split(lines[i], " "), values = Split(lines[i + 1], " ");
    for (size_t j = 0; j < names.size() && j < values.size(); ++j) {
      if (names[j] == "ListenOverflows") return ParseInt<uint64_t>(values[j]).value_or(0);
    }
  }
  // A kernel that does not list the counter reads as zero, and a wait for it to rise then runs
  // out.
  return 0;
}

// A call that waited for its connection tells the server what it has left as its head leaves, not what it had when it
// began: the server counts from the head's arrival, and must give up no later than its caller.
// The time limit that the head of a call read from `accepted` gives.
std::optional<int64_t> sentTimeoutMs(Socket& accepted) {
  // The reader lives only as long as this call, and whatever it has buffered past the head is lost
  // with it. The requests read here have no body, and the client sends no second one before its
  // answer, so nothing is lost.
  BufferedReader reader(accepted);
  std::optional<int64_t> timeout_ms;
  while (const auto line = reader.ReadLine(Patiently(), 64 * KiB)) {
    const std::string_view text = TrimRight(line->text, "\r");
    if (text.empty()) break;
    // Header names are matched without regard to case. A head without this field leaves the result
    // empty.
    if (const Halves field = Cut(text, ": "); EqualFoldAscii(field.before, "Connect-Timeout-Ms")) {
      timeout_ms = ParseInt<int64_t>(field.after);
    }
  }
  return timeout_ms;
}

TEST(Channel, SendsTheTimeLeftAsTheHeadLeaves) {
  // A listener whose queue of one is full drops the next connection request, which the client's kernel sends again a
  // second later.
  Listener listener = Listener::Tcp("127.0.0.1:0");
  // Listening again on the same socket only changes its queue's length. Linux counts a queue as
  // full once it holds more than the given number, so 0 leaves room for one connection.
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  // Takes the one place: the kernel completes this connection although nobody has accepted it yet.
  const Socket filler = DialTcp(Patiently(), listener.Address());
  // The counter only grows and covers more than this listener, so it is read before the caller
  // starts and compared with later.
  const uint64_t overflows = listenOverflows();
  // A fixed point in time, taken before the caller's thread starts, so that the wait for the
  // connection uses up part of the 20 seconds.
  const Instant deadline = MonotonicNow() + 20s;
  std::thread caller([&] {
    Try([&] {
      SessionServiceClient(Channel("http://" + listener.Address() + "/"))
          .SendInput(Context().WithDeadline(deadline), {});
    });
  });
  // Joins on every way out, a failed assertion included, as destroying a thread that is still
  // joinable ends the process. Sockets accepted below are closed before this runs, so the caller
  // is not left waiting for an answer.
  const Cleanup join = [&] { caller.join(); };
  // Proves that the caller's first connection request was dropped; room made any earlier would let
  // it connect without the delay under test.
  ASSERT_TRUE(Eventually([&] { return listenOverflows() > overflows; }));
  listener.Accept(Patiently());  // the filler's, which makes room
  auto accepted = listener.Accept(Patiently());
  ASSERT_TRUE(accepted);
  const std::optional<int64_t> timeout_ms = sentTimeoutMs(*accepted);
  const Instant arrived = MonotonicNow();
  ASSERT_TRUE(timeout_ms);
  // The head's way here may add a little; the wait for the connection, a second, must not.
  EXPECT_LE(arrived + std::chrono::milliseconds(*timeout_ms), deadline + 300ms)
      << "the server would give up " << Milliseconds(arrived + std::chrono::milliseconds(*timeout_ms) - deadline)
      << " ms after the client";
  // An empty body is a valid empty response, so the caller ends now and the join need not wait for
  // its deadline.
  accepted->Write(Patiently(), "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: 0\r\n\r\n");
}

// Counted down to the whole millisecond: a server that counts from the head's arrival then never gives the call more
// time than its caller, who may send its next call as soon as it has given up.
TEST(Channel, NeverSendsMoreTimeThanIsLeft) {
  Listener listener = Listener::Tcp("127.0.0.1:0");
  constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: 0\r\n\r\n";
  std::atomic<Instant> start;
  std::thread caller([&] {
    Try([&] {
      SessionServiceClient client(Channel("http://" + listener.Address() + "/"));
      client.SendInput(Patiently(), {});  // so that the next call leaves at once, on the same connection
      start = MonotonicNow();
      // At most 20000.99 ms are left when this head is written. Rounded down, that is 20000 or
      // less; rounded up, it could be 20001, which the check below would catch.
      client.SendInput(Context().WithDeadline(start.load() + 20s + 990us), {});
    });
  });
  const Cleanup join = [&] { caller.join(); };
  auto accepted = listener.Accept(Patiently());
  ASSERT_TRUE(accepted);
  // The first call's limit does not matter, but its head must be taken off the socket before the
  // second call's can be read.
  sentTimeoutMs(*accepted);
  accepted->Write(Patiently(), kAnswer);
  const std::optional<int64_t> timeout_ms = sentTimeoutMs(*accepted);
  ASSERT_TRUE(timeout_ms);
  EXPECT_LE(*timeout_ms, 20000);
  accepted->Write(Patiently(), kAnswer);
}

// However late the method starts behind the head's arrival, as on a loaded machine a handler's thread may, its time
// limit counts from that arrival: else a call that its caller has given up on may still be carried out after the
// caller's next one, and undo it.
TEST(Serve, CountsATimeLimitFromTheArrivalOfTheCallsHead) {
  // Filled from the server's threads and read from the test's, hence the lock.
  Guarded<std::vector<Instant>> deadlines;
  const http::Handler method = Serve({.run = [&](const Context& ctx, ServerCall& call) {
    deadlines.Lock()->push_back(ctx.deadline());
    call.Send(api::SendInputResponse());
  }});
  constexpr Duration kLate = 1s;
  const http::TestServer server([&](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    // Stands in for a handler's thread that starts late: the head has arrived, but the method gets
    // to run only a second later.
    Context().WithTimeout(kLate).Wait();
    method(ctx, request, response);
  });
  constexpr Duration kTimeout = 20s;
  const std::string path = "/korvel.v0.SessionService/SendInput";
  const Instant sent1 = MonotonicNow();
  const auto answer = http::Client().Do(
      Patiently(),
      {"POST", server.url(path), {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "20000"}}});
  EXPECT_EQ(answer.status, 200);

  // The same over HTTP/2, where a head arrives by another path through the server. Header names
  // must be lower case there.
  http::Http2TestClient h2(DialTcp(Patiently(), server.address()));
  const Instant sent2 = MonotonicNow();
  const int32_t id = h2.Post(path, {{"content-type", "application/proto"}, {"connect-timeout-ms", "20000"}}, "");
  h2.Finish(Patiently(), id);
  EXPECT_EQ(h2.stream(id).status, 200);

  const auto seen = deadlines.Copy();
  ASSERT_EQ(seen.size(), 2u);
  // A limit counted from the head's arrival ends just over 20 s after sending, one counted from
  // the method's start at least 21 s after. The bound of 20.5 s lies between the two and leaves
  // half a second for a slow machine.
  for (const auto& [sent, deadline] : {std::pair(sent1, seen[0]), std::pair(sent2, seen[1])}) {
    EXPECT_LT(deadline, sent + kTimeout + kLate / 2)
        << "counted from " << Milliseconds(deadline - kTimeout - sent) << " ms after the head was sent";
  }
}

}  // namespace
}  // namespace orvane::rpc
