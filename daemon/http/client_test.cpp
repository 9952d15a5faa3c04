#include "http/client.h"

#define ZLIB_CONST
#include <zlib.h>

#include <bit>

#include "base/crypto.h"
#include "base/testing/testing.h"
#include "http/gzip.h"
#include "http/proxy.h"
#include "http/testing/test_server.h"

namespace orvane::http {
namespace {

std::string bodyOf(Response response) { return ReadAll(Patiently(), response); }

void echo(const Context& ctx, Request& request, ResponseWriter& response) { Copy(ctx, *request.body, response); }

// Answers with these very bytes and hangs up.
Handler raw(std::string bytes) {
  return [bytes](const Context& ctx, Request&, ResponseWriter& response) { response.Hijack()->Write(ctx, bytes); };
}

TEST(Client, SendsBodiesOverOneKeptConnection) {
  for (const auto scheme : {TestServer::Scheme::kHttp, TestServer::Scheme::kHttps}) {
    const TestServer server(echo, scheme);
    const Client client({.env = server.TrustEnv()});
    const std::string large(MiB, 'x');
    StringReader stream(large);
    EXPECT_EQ(bodyOf(client.Do(Patiently(), {.method = "POST", .url = server.url("/a?b=c d"), .body = "hi"})), "hi");
    EXPECT_TRUE(client.Do(Patiently(), {.method = "HEAD", .url = server.url()}).ok());
    EXPECT_TRUE(bodyOf(client.Do(Patiently(), {.method = "PUT", .url = server.url(), .body_stream = &stream})) ==
                large);

    const auto requests = server.requests();
    ASSERT_THAT(requests, SizeIs(3));
    EXPECT_EQ(requests[0].query, "b=c%20d");
    EXPECT_EQ(requests[0].headers.Get("host"), server.address());
    EXPECT_EQ(requests[0].peer, requests[2].peer);
  }
}

// For a server known to have gone, whose ends of idle connections may not have been closed yet: through any copy.
TEST(Client, DialsAgainOnceItsIdleConnectionsAreClosed) {
  const TestServer server(echo);
  const Client client, copy = client;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) copy.CloseIdleConnections();
    EXPECT_EQ(bodyOf(client.Do(Patiently(), {.method = "POST", .url = server.url(), .body = "hi"})), "hi");
  }
  const auto requests = server.requests();
  ASSERT_THAT(requests, SizeIs(3));
  EXPECT_EQ(requests[0].peer, requests[1].peer);
  EXPECT_NE(requests[1].peer, requests[2].peer);
}

// The framing is the client's own: announced by the method and the body, whatever the caller's headers said, but for
// the length that it gives a streamed body.
TEST(Client, FramesEachBodyByItsMethodAndKind) {
  const TestServer server(echo);
  const Client client;
  const struct {
    const char* method;
    Headers headers;
    std::string_view body;
    bool streamed;
    const char* length;    // "" for none
    const char* encoding;  // the same
  } cases[] = {
      {"GET", {}, "", false, "", ""},
      {"GET", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, "", false, "", ""},
      {"HEAD", {}, "", false, "", ""},
      {"DELETE", {}, "", false, "", ""},
      {"POST", {}, "", false, "0", ""},
      {"PUT", {{"content-length", "99"}}, "", false, "0", ""},
      {"PATCH", {{"Transfer-Encoding", "chunked"}}, "abc", false, "3", ""},
      {"GET", {}, "abc", false, "3", ""},
      {"PUT", {}, "hello", true, "", "chunked"},
      {"POST", {{"Transfer-Encoding", "gzip"}}, "hello", true, "", "chunked"},
      {"PUT", {{"content-length", "5"}}, "hello", true, "5", ""},
  };
  for (const auto& [method, headers, body, streamed, length, encoding] : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", method, body, streamed));
    StringReader stream{std::string(body)};
    ClientRequest request{.method = method, .url = server.url("/"), .headers = headers};
    streamed ? void(request.body_stream = &stream) : void(request.body = body);
    EXPECT_EQ(bodyOf(client.RoundTrip(Patiently(), request)), std::string_view(method) == "HEAD" ? "" : body);
    const auto received = server.requests().back();
    EXPECT_EQ(received.method, method);
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(Join(received.headers.Values("Content-Length"), ","), length);
    EXPECT_EQ(Join(received.headers.Values("Transfer-Encoding"), ","), encoding);
  }

  // A streamed body that is not what its length said leaves its connection unused, and the next request goes well.
  for (const char* announced : {"4", "6", "x"}) {
    StringReader stream("hello");
    ClientRequest request{.method = "PUT", .url = server.url("/"), .headers = {{"Content-Length", announced}}};
    request.body_stream = &stream;
    EXPECT_THAT([&] { client.RoundTrip(Patiently(), request); }, ThrowsText("Content-Length")) << announced;
  }
  EXPECT_EQ(bodyOf(client.Do(Patiently(), {.method = "POST", .url = server.url("/"), .body = "after"})), "after");
  EXPECT_EQ(server.requests().size(), std::size(cases) + 1);
}

// What a proxy that reads the request is sent: the target's absolute form, and the proxy's credentials.
TEST(Client, NamesTheWholeTargetToAProxyThatReadsTheRequest) {
  Listener proxy = Listener::Tcp("127.0.0.1:0");
  std::string head;
  TaskGroup tasks;
  tasks.Go("proxy", [&](const Context& ctx) {
    Socket socket = proxy.Accept(ctx).value();
    char buffer[4096];
    while (!head.ends_with("\r\n\r\n")) {
      const size_t count = socket.Read(ctx, buffer);
      if (count == 0) break;
      head.append(buffer, count);
    }
    socket.Write(ctx, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrelayed");
  });
  const Client client({.user_agent = "", .env = {"http_proxy=http://u:p@" + proxy.Address()}});
  const std::string body = bodyOf(client.Get(Patiently(), "http://a:b@orvane.test:8080/x y\xC3\xA9?q=1 2#part"));
  tasks.Wait();
  EXPECT_EQ(body, "relayed");
  EXPECT_EQ(head,
            "GET http://orvane.test:8080/x%20y%C3%A9?q=1%202 HTTP/1.1\r\n"
            "Host: orvane.test:8080\r\n"
            "Authorization: Basic YTpi\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(Client, ReadsEveryFramingAndNoticesACut) {
  const auto get = [](const char* answer) {
    const TestServer server(raw(answer));
    return bodyOf(Client().Get(Patiently(), server.url()));
  };
  EXPECT_EQ(get("HTTP/1.0 200 OK\r\n\r\nuntil the end"), "until the end");
  EXPECT_EQ(get("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), "ok");
  for (const char* cut : {"", "HTTP/1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"}) {
    EXPECT_THAT([&] { get(cut); }, ThrowsSentinel(ErrUnexpectedEof)) << cut;
  }
  EXPECT_THAT([&] { get("SSH-2.0-OpenSSH\r\n\r\n"); }, ThrowsSentinel(ErrMalformed));
}

TEST(Client, HandsOverAnUpgradedConnection) {
  const TestServer server(raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbehind the head"));
  EXPECT_EQ(ReadAll(Patiently(), *Client().Get(Patiently(), server.url()).TakeConnection()), "behind the head");
}

TEST(Client, RepeatsOnlyHarmlessRequestsOnAConnectionThatDied) {
  std::atomic<int> count = 0;
  const TestServer server([&](const Context&, Request&, ResponseWriter& response) {
    if (++count % 2 == 0) response.Hijack();
  });
  const Client client;
  client.Get(Patiently(), server.url());
  EXPECT_TRUE(client.Get(Patiently(), server.url()).ok());
  EXPECT_THAT([&] { client.Do(Patiently(), {.method = "POST", .url = server.url()}); }, ThrowsText("Post \"http://"));
  EXPECT_EQ(count, 4);
}

TEST(Client, HearsARefusalThatComesBeforeTheBodyIsSent) {
  const Server server(Listener::Tcp("127.0.0.1:0"), [](const Context& ctx, Request&, ResponseWriter& response) {
    response.SendError(ctx, 413, "too large");
  });
  const std::string body(64 * MiB, 'x');
  EXPECT_EQ(Client().Do(Patiently(), {"POST", "http://" + server.address(), {}, body}).status, 413);
}

TEST(Client, FollowsRedirectsWhenAskedAndKeepsSecretsAtHome) {
  const TestServer elsewhere(Answering(206, "part"));
  const TestServer server([&](const Context&, Request& request, ResponseWriter& response) {
    response.status = 302;
    response.headers.Set("Location", request.path == "/loop" ? "loop" : elsewhere.url("/file"));
  });
  const ClientRequest request{.url = server.url(), .headers = {{"Range", "bytes=0-3"}, {"Authorization", "secret"}}};
  EXPECT_EQ(Client().Do(Patiently(), request).status, 302);

  const Client following({.max_redirects = 10});
  EXPECT_EQ(bodyOf(following.Do(Patiently(), request)), "part");
  EXPECT_TRUE(elsewhere.requests().at(0).headers.Has("Range"));
  EXPECT_FALSE(elsewhere.requests().at(0).headers.Has("Authorization"));
  EXPECT_THAT([&] { following.Get(Patiently(), server.url("/loop")); }, ThrowsText("stopped after 10 redirects"));
}

TEST(Client, TellsFailuresApart) {
  const Listener silent = Listener::Tcp("127.0.0.1:0");
  const Client client({.tls_handshake_timeout = 20ms, .env = {}});
  const auto get = [&](std::string url, Duration limit = kPatience) {
    return [=] { client.Get(Timeout(limit), url); };
  };
  EXPECT_THAT(get(fmt::format("http://127.0.0.1:{}", FreeLoopbackPort())), ThrowsSentinel(ErrDial));
  EXPECT_THAT(get("http://" + std::string(300, 'x')), ThrowsSentinel(ErrDns));  // too long to be asked anywhere
  EXPECT_THAT(get("http://" + silent.Address(), 20ms), ThrowsSentinel(ErrDeadlineExceeded));
  EXPECT_THAT(get("https://" + silent.Address()), ThrowsSentinel(ErrTlsHandshakeTimeout));
  EXPECT_THAT(get("ftp://user:secret@host"), ThrowsText("Get \"ftp://host\": unsupported protocol scheme"));
  const ClientRequest injected{.url = "http://" + silent.Address(), .headers = {{"A", "b\r\nC: d"}}};
  EXPECT_THAT([&] { client.Do(Patiently(), injected); }, ThrowsText("invalid header field value"));
}

TEST(Client, RefusesAnUntrustedOrMisnamedCertificate) {
  const TestServer server(echo, TestServer::Scheme::kHttps);
  EXPECT_THAT([&] { Client({.env = {}}).Get(Patiently(), server.url()); }, ThrowsText("failed to verify certificate"));
  const std::string by_another_name = ReplaceAll(server.url(), "127.0.0.1", "localhost");
  EXPECT_THAT([&] { Client({.env = server.TrustEnv()}).Get(Patiently(), by_another_name); }, ThrowsText("mismatch"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST(Client, GoesThroughAProxy) {
  const TestServer origin(Answering(200, "tunnelled"), TestServer::Scheme::kHttps);
  const TestServer proxy([&](const Context& ctx, Request& request, ResponseWriter& response) {
    if (request.method != "CONNECT") return response.Write(ctx, "relayed");
    const auto client = response.Hijack();
    Socket server = DialTcp(ctx, origin.address());
    client->Write(ctx, "HTTP/1.1 200 OK\r\n\r\n");
    TaskGroup tasks(ctx);
    tasks.Go("up", [&](const Context& ctx) { Copy(ctx, *client, server); });
    Copy(ctx, server, *client);
  });
  const Client client(
      {.env = {origin.TrustEnv()[0], "http_proxy=" + proxy.address(), "HTTPS_PROXY=http://u:p@" + proxy.address()}});
  EXPECT_EQ(bodyOf(client.Get(Patiently(), "http://orvane.test/a")), "relayed");
  EXPECT_EQ(bodyOf(client.Get(Patiently(), "https://orvane.test/b")), "tunnelled");
  EXPECT_EQ(proxy.requests().at(1).path, "orvane.test:443");
  EXPECT_EQ(proxy.requests().at(1).headers.Get("Proxy-Authorization"), "Basic dTpw");
  EXPECT_FALSE(origin.requests().at(0).headers.Has("Proxy-Authorization"));
}

TEST(ProxyFor, SparesLoopbackAndWhatNoProxyLists) {
  const Env env = {"HTTP_PROXY=proxy:3128", "no_proxy=a.test, .b.test,c.test:81,10.0.0.0/8,fd00::1"};
  const std::pair<const char*, bool> cases[] = {
      {"localhost", false}, {"127.0.0.2:9", false}, {"[::1]", false},     {"A.test", false},  {"x.a.test", false},
      {"xa.test", true},    {"b.test", true},       {"x.b.test", false},  {"c.test", true},   {"c.test:81", false},
      {"10.1.2.3", false},  {"11.1.2.3", true},     {"[fd00::1]", false}, {"[a00::1]", true},
  };
  for (const auto& [host, proxied] : cases) {
    EXPECT_EQ(ProxyFor(env, Url::Parse(fmt::format("http://{}/", host))).has_value(), proxied) << host;
  }
}

TEST(Gzip, RefusesDamageAndBombs) {
  const std::string packed = Gzip(std::string(MiB, 'x'));
  EXPECT_EQ(Gunzip(packed + Gzip("") + Gzip("y"), 2 * MiB).size(), MiB + 1);
  EXPECT_THAT([&] { Gunzip(packed, KiB); }, ThrowsSentinel(ErrTooLarge));
  EXPECT_THAT([&] { Gunzip(packed.substr(0, packed.size() - 1), MiB); }, ThrowsText("unexpected EOF"));
}

TEST(Gzip, GivesEachMessageAWholeMemberOfItsOwnFromEveryThread) {
  // Sizes that need every size of table, large ones first, so that the small messages get compressors that a large one
  // used; noise in between, so that nothing that one message left behind could go unseen in the next.
  constexpr size_t kSizes[] = {MiB, 40 * KiB, 0, 1, 700, 5000, 33000, 200 * KiB, 9, 63, 64};
  InParallel(6, [&](size_t thread) {
    for (int round = 0; round < 8; ++round) {
      for (const size_t size : kSizes) {
        std::string message = round % 2 ? RandomBytes(size) : std::string(size, static_cast<char>('a' + thread));
        const std::string packed = Gzip(message);
        ASSERT_EQ(Gunzip(packed, MiB), message) << size << " bytes in thread " << thread;
        ASSERT_EQ(Gunzip(packed + packed, 2 * MiB).size(), 2 * size) << "another member can follow it";
      }
    }
  });
}

// What zlib writes for the same message with its own gzip wrapper.
std::string zlibsMember(std::string_view data) {
  const int window_bits = std::clamp<int>(std::bit_width(data.size()), 9, MAX_WBITS);
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits + 16, window_bits - 7, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(Gzip, WritesTheHeaderAndTrailerThatZlibWrites) {
  // The deflated body depends on the compressor that a message gets, which may have been made for a larger one.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}, 33 * KiB, 300 * KiB}) {
    std::string text;
    while (text.size() < size) text += fmt::format("2026-01-31T12:00:00Z INFO compiled file_{}.cpp\r\n", text.size());
    for (const std::string& message : {text.substr(0, size), RandomBytes(size)}) {
      const std::string ours = Gzip(message), zlibs = zlibsMember(message);
      EXPECT_EQ(Hex(ours.substr(0, 10)), Hex(zlibs.substr(0, 10))) << size << " bytes";
      EXPECT_EQ(Hex(ours.substr(ours.size() - 8)), Hex(zlibs.substr(zlibs.size() - 8))) << size << " bytes";
      EXPECT_TRUE(Gunzip(ours, MiB) == message) << size << " bytes";
    }
  }
}

}  // namespace
}  // namespace orvane::http
