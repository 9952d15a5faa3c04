/*
 * Runs a real CacheProxy on a loopback port between an HTTP client and a test upstream, and checks
 * both what passes through and what is recorded about it. The fixture's callbacks collect what the
 * proxy reports, and the journal is read back from the file. An observed call's line is written
 * only after its answer has ended, so the client can be done first: tests wait for the line with
 * Eventually, except after Close, which itself waits for the lines. The upstream is declared
 * before the proxy in each test, so it outlives the proxy that calls it.
 */
#include "metering/cacheproxy/proxy.h"

#include <unistd.h>

#include "base/testing/testing.h"
#include "http/client.h"
#include "http/gzip.h"
#include "http/testing/test_server.h"

namespace orvane::metering {
namespace {

using http::TestServer;

// Makes two units, one system block and one message, which is the n_blocks of 2 expected below.
// The session "s1" is what follows "_session_" in the user id.
constexpr std::string_view kRequest =
    R"({"model":"m1","metadata":{"user_id":"user_x_account_y_session_s1"},"system":[{"type":"text","text":"be brief"}],)"
    R"("messages":[{"role":"user","content":"hello"}]})";

// The first event carries the answer's id and the input figures, the second no usage at all, the
// third the final output count and the stop reason. Each ends with a blank line, so each is
// complete when written by itself.
const std::string kEvents[] = {
    "event: message_start\ndata: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":10,"
    "\"cache_creation_input_tokens\":2000,\"cache_read_input_tokens\":5000,\"output_tokens\":1,"
    "\"cache_creation\":{\"ephemeral_5m_input_tokens\":2000}}}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\"}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":300}}\n\n",
};

class ProxyTest : public ::testing::Test {
 protected:
  // Replaces the pauses and all four callbacks whatever the caller passed, so of the options only
  // env gets through; a test that needs its own pauses builds the proxy itself. Two pauses mean at
  // most two resends, three attempts in all. Port 0 lets the system pick a free port, which the
  // tests learn from URL().
  std::unique_ptr<CacheProxy> start(const std::string& upstream, CacheProxyOptions options = {}) {
    options.retry_pauses = {1ms, 1ms};
    // The lookup hands out a view, so the value is copied into a string before the callback
    // returns.
    options.on_limits = [this](const HeaderLookup& get) { limits_.Lock()->push_back(std::string(get("X-Limit"))); };
    options.on_session = [this](const std::string& window, const std::string& session) {
      sessions_.Lock()->push_back(window + "=" + session);
    };
    options.on_answer = [this](const std::string& window, const std::string& answer) {
      answers_.Lock()->push_back(window + "=" + answer);
    };
    // The usage is read without a check because the proxy makes this call only for a line that is
    // Served, figures included.
    options.on_served = [this](const JournalLine& line) {
      served_.Lock()->push_back(fmt::format("{}={} {} {} {}/{}", line.window, line.answer, line.request, line.model,
                                            line.usage->input_tokens, line.usage->output_tokens));
    };
    return std::make_unique<CacheProxy>(dir_.path(), Listener::Tcp("127.0.0.1:0"), Url::Parse(upstream),
                                        std::move(options));
  }

  // A file that is not there yet reads as no lines, so a test can poll before the first write. The
  // piece after the last line end is empty and is skipped. Only the current generation is read,
  // not the older one.
  std::vector<JournalLine> journal() const {
    std::vector<JournalLine> lines;
    const std::string file = TryReadFile(dir_ / "cacheproxy.jsonl").value_or("");
    for (const std::string_view text : Split(file, "\n")) {
      if (!text.empty()) lines.push_back(json::Decode<JournalLine>(text));
    }
    return lines;
  }

  http::Response post(const std::string& url, std::string_view body, http::Headers headers = {}) {
    return client_.Do(Patiently(), {.method = "POST", .url = url, .headers = std::move(headers), .body = body});
  }

  TempDir dir_;
  http::Client client_;
  // Guarded because the proxy calls back while serving requests, possibly several at once, as the
  // test reads the lists.
  Guarded<Strings> limits_, sessions_, answers_, served_;
};

// Each event reaches the client before the upstream sends the next, and the bytes are the upstream's.
TEST_F(ProxyTest, StreamsEachEventAtOnceAndJournalsItsUsage) {
  // One latch for each event keeps the two sides in step: the upstream sends event i + 1 only
  // after the client has read event i in full. A proxy that held bytes back would leave both
  // waiting until the upstream's wait fails.
  Latch received[std::size(kEvents)];
  TestServer upstream([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    response.headers.Set("Content-Type", "text/event-stream");
    response.headers.Set("X-Limit", "seen");
    response.headers.Set("Request-Id", "req_1");
    for (size_t i = 0; i < std::size(kEvents); ++i) {
      response.Write(ctx, kEvents[i]);
      ASSERT_TRUE(received[i].Wait(Patiently())) << "event " << i << " was held back";
    }
  });
  const auto proxy = start(upstream.url());
  http::Response answer = post(proxy->WindowURL("w1") + "/v1/messages?beta=true", kRequest);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/event-stream");
  std::string body;
  size_t expected = 0;
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    // A read may return only part of an event, so the loop runs until the body reaches the total
    // length of the events so far. expected is carried from one event to the next, not reset.
    for (expected += kEvents[i].size(); body.size() < expected;) {
      char buffer[4096];
      const size_t count = answer.Read(Patiently(), buffer);
      ASSERT_GT(count, 0u);
      body.append(buffer, count);
    }
    // Whose answer it is was told before the client could write it down.
    if (i == 0) {
      EXPECT_THAT(answers_.Copy(), ElementsAre("w1=msg_1"));
    }
    received[i].Set();
  }
  // Reads on to the end of the answer, so that any bytes added after the last event would show in
  // the comparison.
  body += ReadAll(Patiently(), answer);
  EXPECT_EQ(body, kEvents[0] + kEvents[1] + kEvents[2]);

  const auto requests = upstream.requests();
  ASSERT_THAT(requests, SizeIs(1));
  // The window prefix is gone from the path, and the query has passed through as it was.
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].query, "beta=true");
  EXPECT_EQ(requests[0].body, kRequest);

  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  const JournalLine line = journal()[0];
  EXPECT_EQ(line.window, "w1");
  EXPECT_EQ(line.session, "s1");
  EXPECT_EQ(line.model, "m1");
  EXPECT_EQ(line.status, 200);
  EXPECT_EQ(line.answer, "msg_1");
  // The upstream spelled the header "Request-Id" and the proxy asks for "request-id": the lookup
  // ignores case.
  EXPECT_EQ(line.request, "req_1");
  EXPECT_EQ(line.n_blocks, 2);
  // The first call under its key has nothing to be compared with.
  EXPECT_EQ(line.first_changed, -1);
  ASSERT_TRUE(line.usage);
  EXPECT_EQ(line.usage->input_tokens, 10);
  EXPECT_EQ(line.usage->cache_write, 2000);
  EXPECT_EQ(line.usage->cache_read, 5000);
  EXPECT_EQ(line.usage->cache_write_5m, 2000);
  EXPECT_EQ(line.usage->output_tokens, 300);
  EXPECT_EQ(line.usage->stop_reason, "end_turn");
  // The callbacks run before the line is written, so once the line is in the file these lists are
  // complete and need no wait of their own.
  EXPECT_THAT(limits_.Copy(), ElementsAre("seen"));
  EXPECT_THAT(sessions_.Copy(), ElementsAre("w1=s1"));
  EXPECT_THAT(answers_.Copy(), ElementsAre("w1=msg_1"));
  // Once the answer has ended, with its figures.
  EXPECT_THAT(served_.Copy(), ElementsAre("w1=msg_1 req_1 m1 10/300"));
}

TEST_F(ProxyTest, ReachesATlsUpstreamAndKeepsCompressedAnswers) {
  const std::string answer_json =
      R"({"type":"message","stop_reason":"end_turn","usage":{"input_tokens":7,"output_tokens":3}})";
  const std::string compressed = http::Gzip(answer_json);
  TestServer upstream(
      [&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
        response.headers.Set("Content-Encoding", "gzip");
        response.Send(ctx, 200, "application/json", compressed);
      },
      TestServer::Scheme::kHttps);
  // The proxy's client takes its trusted certificates from env, so the upstream's own certificate
  // has to be handed over here.
  const auto proxy = start(upstream.url(), {.env = upstream.TrustEnv()});
  http::Response answer = post(proxy->URL() + "/v1/messages", kRequest, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(answer.status, 200);
  // The client must get the very bytes the upstream sent, still compressed. The figures below show
  // that the tap unpacked its own copy.
  EXPECT_EQ(ReadAll(Patiently(), answer), compressed);
  EXPECT_EQ(upstream.requests().at(0).headers.Get("Accept-Encoding"), "gzip");
  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  const JournalLine line = journal()[0];
  EXPECT_EQ(line.resp_encoding, "gzip");
  EXPECT_EQ(line.usage->input_tokens, 7);
  EXPECT_EQ(line.usage->output_tokens, 3);
  EXPECT_EQ(line.usage->stop_reason, "end_turn");
}

TEST_F(ProxyTest, ObservesOnlyUncompressedCallsOfTheMessagesEndpoint) {
  TestServer upstream(http::Answering(200, "{}", "application/json"));
  const auto proxy = start(upstream.url() + "/base");
  http::Response health = client_.Get(Patiently(), proxy->WindowURL("abc") + "/health");
  // The proxy answers /health itself, with or without a window prefix, so the upstream sees three
  // of these four requests.
  EXPECT_EQ(ReadAll(Patiently(), health), "ok");
  post(proxy->URL() + "/v1/messages/count_tokens", kRequest);
  post(proxy->URL() + "/v1/messages", http::Gzip(std::string(kRequest)), {{"Content-Encoding", "gzip"}});
  // With no slash after "abc" this is not a window prefix, so the whole path is forwarded, behind
  // the upstream's own "/base".
  client_.Get(Patiently(), proxy->URL() + "/w/abc");
  const auto requests = upstream.requests();
  ASSERT_THAT(requests, SizeIs(3));
  EXPECT_EQ(requests[0].path, "/base/v1/messages/count_tokens");
  EXPECT_EQ(requests[0].body, kRequest);
  EXPECT_EQ(requests[2].path, "/base/w/abc");
  // Host names the upstream, not the proxy's address that the client had called.
  EXPECT_EQ(requests[0].headers.Get("Host"), upstream.address());
  EXPECT_THAT(journal(), IsEmpty());
  // Limits are reported for observed calls only, and none of these was one.
  EXPECT_THAT(limits_.Copy(), IsEmpty());
}

// Measuring never touches the traffic: a body that does not parse, and a journal on a full disk.
TEST_F(ProxyTest, ForwardsWhatItCannotMeasure) {
  TestServer upstream(http::Answering(200, R"({"type":"message"})", "application/json"));
  const auto proxy = start(upstream.url());
  http::Response answer = post(proxy->URL() + "/v1/messages", "not json [");
  EXPECT_EQ(ReadAll(Patiently(), answer), R"({"type":"message"})");
  EXPECT_EQ(upstream.requests().at(0).body, "not json [");
  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  EXPECT_TRUE(journal()[0].parse_error);
  EXPECT_EQ(journal()[0].first_changed, -1);
  // The composition stays absent when the analysis fails, rather than being written as all zeros.
  EXPECT_FALSE(journal()[0].composition);

  TempDir full;
  // /dev/full can be opened but fails each write for want of space. The proxy therefore starts
  // normally, and the failure comes at the journal line, where it must not reach the client.
  Symlink("/dev/full", full / "cacheproxy.jsonl");
  CacheProxy on_full_disk(full.path(), Listener::Tcp("127.0.0.1:0"), Url::Parse(upstream.url()));
  http::Response second = post(on_full_disk.URL() + "/v1/messages", kRequest);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(ReadAll(Patiently(), second), R"({"type":"message"})");
}

TEST_F(ProxyTest, ResendsWhatNeverLeftThenAnswersInTheApisShape) {
  // Nothing listens on this port, so connecting fails before a byte is sent. That is the kind of
  // failure the proxy may retry without repeating a call.
  const uint16_t closed = FreeLoopbackPort();
  const auto proxy = start(fmt::format("http://127.0.0.1:{}", closed));
  // Set up before the call so that the proxy's warning is caught.
  LogCapture log;
  http::Response answer = post(proxy->WindowURL("w9") + "/v1/messages", kRequest);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
  const std::string body = ReadAll(Patiently(), answer);
  // The two checks meet at the brackets: the reason between them comes from the system's error and
  // is left open.
  EXPECT_THAT(body, StartsWith(R"({"error":{"message":"Orvane could not reach the Anthropic API ()"));
  EXPECT_THAT(body, EndsWith(R"(). Check your network or VPN.","type":"api_error"},"type":"error"})"));
  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  EXPECT_EQ(journal()[0].status, 502);
  // Both pauses were used up, so the count is of resends, not of the three attempts.
  EXPECT_EQ(journal()[0].retries, 2);
  // No answer ever came, so there is no usage at all, as opposed to a usage of zeros.
  EXPECT_FALSE(journal()[0].usage);
  EXPECT_THAT(log.text(), HasSubstr("cacheproxy: апстрим недоступен"));
}

TEST_F(ProxyTest, AClientThatLeavesDuringAPauseIsJournalledAsGone) {
  const uint16_t closed = FreeLoopbackPort();
  // Built without start(), which would shorten the pause to a millisecond. During the hour's pause
  // the client gives up after 300 ms; the sleep is then cut short, and the call is journalled as
  // 499 with nobody left to answer.
  const auto proxy = std::make_unique<CacheProxy>(dir_.path(), Listener::Tcp("127.0.0.1:0"),
                                                  Url::Parse(fmt::format("http://127.0.0.1:{}", closed)),
                                                  CacheProxyOptions{.retry_pauses = {1h}});
  EXPECT_THAT(
      [&] { client_.Do(Timeout(300ms), {.method = "POST", .url = proxy->URL() + "/v1/messages", .body = kRequest}); },
      ThrowsText(""));
  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  EXPECT_EQ(journal()[0].status, 499);
  EXPECT_EQ(journal()[0].error, "canceled by client");
}

// A call that the proxy cuts off as it closes has its line too, before the journal closes, saying so.
TEST_F(ProxyTest, JournalsTheCallsThatItsCloseCutsOff) {
  Latch begun, done;
  TestServer upstream([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    response.headers.Set("Content-Type", "text/event-stream");
    response.Write(ctx, kEvents[0]);
    begun.Set();
    // Holds the answer open after its first event, so the close cannot simply wait for the call to
    // end and has to cut it off.
    done.Wait(ctx);
  });
  const auto proxy = start(upstream.url());
  TaskGroup calling;
  calling.Go("call", [&](const Context&) {
    // The cut may reach the client as an error, which is not what this test is about, so it is
    // dropped.
    Try([&] {
      http::Response answer = post(proxy->WindowURL("w1") + "/v1/messages", kRequest);
      ReadAll(Patiently(), answer);
    });
  });
  // Closing before the upstream has begun its answer could leave no figures to find in the line.
  ASSERT_TRUE(begun.Wait(Patiently()));
  proxy->Close(Timeout(100ms));
  // Read once, without polling: Close waits for the cut calls to write their lines before it
  // closes the journal.
  const std::vector<JournalLine> lines = journal();
  ASSERT_THAT(lines, SizeIs(1));
  // Close marks the proxy as closing before it shuts the server down; otherwise the line would
  // blame the client for leaving.
  EXPECT_EQ(lines[0].error, "cut off as the proxy closed");
  ASSERT_TRUE(lines[0].usage);
  EXPECT_EQ(lines[0].usage->input_tokens, 10) << "what came of the answer before the cut";
  done.Set();
}

// An error status is still an answer, so the request did reach the upstream and is not sent again;
// only one that never left is.
TEST_F(ProxyTest, PassesErrorAnswersThroughWithoutResending) {
  TestServer upstream(
      http::Answering(529, R"({"type":"error","error":{"type":"overloaded_error"}})", "application/json"));
  const auto proxy = start(upstream.url());
  http::Response answer = post(proxy->URL() + "/v1/messages", kRequest);
  EXPECT_EQ(answer.status, 529);
  ReadAll(Patiently(), answer);
  EXPECT_THAT(upstream.requests(), SizeIs(1));
  ASSERT_TRUE(Eventually([&] { return journal().size() == 1; }));
  EXPECT_EQ(journal()[0].usage->stream_error, "overloaded_error");
  // Limits are looked up on error answers too. The header is absent here, so the one entry is an
  // empty string.
  EXPECT_THAT(limits_.Copy(), SizeIs(1));
}

TEST_F(ProxyTest, DetachHandsOverAListeningSocket) {
  TestServer upstream(http::Answering(200, "{}", "application/json"));
  auto proxy = start(upstream.url());
  // A copy, because URL() returns a reference into the proxy, which is destroyed two lines further
  // on.
  const std::string url = proxy->URL();
  // Detach closes the old proxy and its journal but returns a duplicate of the listening socket,
  // which keeps the port open when the proxy is gone. The next proxy takes over that socket and
  // opens the same journal, so its URL is unchanged.
  Fd fd = proxy->Detach(Patiently());
  proxy.reset();
  // Connections that come meanwhile wait in the queue for the next server.
  CacheProxy next(dir_.path(), Listener(std::move(fd)), Url::Parse(upstream.url()));
  EXPECT_EQ(next.URL(), url);
  EXPECT_EQ(post(url + "/v1/messages", kRequest).status, 200);
}

TEST(CacheProxySettings, ReadsPortAndUpstream) {
  // Both ends of the range are tried: 65535 is the highest port accepted, while 0, 65536, a
  // negative number and text that is no number all fall back to the default without an error.
  for (const auto& [text, port] : std::vector<std::pair<std::string, uint16_t>>{
           {"65535", 65535}, {"0", 7335}, {"65536", 7335}, {"-1", 7335}, {"x", 7335}, {"", 7335}}) {
    EXPECT_EQ(CacheProxyPort({"ORVANE_CACHE_PROXY_PORT=" + text}), port) << text;
  }
  EXPECT_EQ(CacheProxyUpstream({}).ToString(), "https://api.anthropic.com");
  EXPECT_EQ(CacheProxyUpstream({"ORVANE_CACHE_PROXY_UPSTREAM=http://127.0.0.1:9000/base"}).path, "/base");
  EXPECT_THAT([] { CacheProxyUpstream({"ORVANE_CACHE_PROXY_UPSTREAM=localhost:8080"}); },
              ThrowsText(R"(invalid ORVANE_CACHE_PROXY_UPSTREAM="localhost:8080")"));
}

}  // namespace
}  // namespace orvane::metering
