// Usage metering in the running daemon: Claude Code windows go through the cache proxy, which journals their calls and
// outlives a live upgrade, the statistics come from the analytics of those windows, and a signed-in user's analytics
// reach the backend.
#include "base/crypto.h"
#include "base/json.h"
#include "base/net.h"
#include "http/client.h"
#include "http/testing/test_server.h"
#include "korvel/v0/stats.rpc.h"
#include "standins/agent.h"
#include "test_daemon.h"

namespace orvane {
namespace {

constexpr std::string_view kCall = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

class Metering : public ::testing::Test {
 protected:
  Metering() {
    daemon_.options().env = {"ORVANE_CACHE_PROXY_UPSTREAM=" + upstream_.url()};
    daemon_.home().Script("bin/claude", R"(echo "base=$ANTHROPIC_BASE_URL"; exec cat)");
    daemon_.Start();
  }

  std::string proxyURL() const {
    for (const std::string& entry : daemon_.env()) {
      if (entry.starts_with("ORVANE_CACHE_PROXY_PORT=")) return "http://127.0.0.1:" + entry.substr(24);
    }
    return "";
  }

  size_t journalLines() const {
    const std::string text = TryReadFile(daemon_.data_dir() / "cacheproxy.jsonl").value_or("");
    return static_cast<size_t>(std::ranges::count(text, '\n'));
  }

  int call(const std::string& window) const {
    http::Response answer = http::Client().Do(
        Patiently(), {.method = "POST", .url = proxyURL() + "/w/" + window + "/v1/messages", .body = kCall});
    ReadAll(Patiently(), answer);
    return answer.status;
  }

  // The status line of the answer to a request, "GET /health", on a connection of its own.
  std::string statusLineFor(std::string_view method_and_target) const {
    const std::string address(TrimPrefix(proxyURL(), "http://"));
    Socket socket = DialTcp(Patiently(), address);
    socket.Write(Patiently(),
                 fmt::format("{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", method_and_target, address));
    const std::string answer = ReadAll(Patiently(), socket);
    return std::string(Cut(answer, "\r\n").before);
  }

  http::TestServer upstream_{http::Answering(
      200, R"({"type":"message","stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":2}})",
      "application/json")};
  TestDaemon daemon_{{.start = false}};
};

TEST_F(Metering, ProxiesClaudeWindowsAndServesThroughAnUpgrade) {
  const std::string id = daemon_.CreateWindow({"claude"});
  EXPECT_THAT(daemon_.OutputUntil(id, "/w/" + id), HasSubstr("base=" + proxyURL() + "/w/" + id));
  const std::string shell = daemon_.CreateWindow({"bash", "-c", "echo \"base=[$ANTHROPIC_BASE_URL]\"; exec cat"});
  EXPECT_THAT(daemon_.OutputUntil(shell, "]"), HasSubstr("base=[]"));

  EXPECT_EQ(call(id), 200);
  ASSERT_TRUE(Eventually([&] { return journalLines() == 1; }));
  daemon_.Upgrade();
  EXPECT_EQ(call(id), 200);
  ASSERT_TRUE(Eventually([&] { return journalLines() == 2; }));
  EXPECT_THAT(upstream_.requests(), SizeIs(2));
  EXPECT_EQ(upstream_.requests()[1].body, kCall);
  // The new image took the listening socket over instead of listening anew.
  EXPECT_THAT(daemon_.log(), Not(HasSubstr("унаследованный сокет не принят")));
  EXPECT_THAT(daemon_.log(), Not(HasSubstr("cacheproxy: не поднят")));
}

// An answer that the model is still giving when the daemon hands over to its next image, or stops while its windows
// run on, reaches its window whole, once: the daemon waits for it, and a window's next call goes to the next daemon.
TEST(CacheProxy, LetsAnAnswerInFlightFinishWhenTheDaemonGoes) {
  constexpr std::string_view kEvents[] = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"slow\"}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  const struct {
    const char* how;
    std::string begun;  // what the log says as the daemon begins to go
    Strings env;
    std::function<void(TestDaemon&)> go;
  } cases[] = {
      {"a live upgrade", "handoff: начинаю", {}, [](TestDaemon& daemon) { daemon.Upgrade(); }},
      {"a restart of a supervising daemon",
       "shutting down",
       {"ORVANE_SUPERVISE=1"},
       [](TestDaemon& daemon) {
         daemon.Stop();
         daemon.Start();
       }},
  };
  for (const auto& c : cases) {
    TestDaemon daemon({.start = false});
    // The model takes its time: the rest of the answer comes over three seconds from when the daemon begins to go,
    // longer than a stopping server waits for a call by itself.
    http::TestServer upstream([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
      response.headers.Set("Content-Type", "text/event-stream");
      response.Write(ctx, kEvents[0]);
      if (!PollUntil(ctx, 20ms, [&] { return Contains(daemon.log(), c.begun); })) return;
      for (const std::string_view event : std::span(kEvents).subspan(1)) {
        if (!ctx.Sleep(1s)) return;
        response.Write(ctx, event);
      }
    });
    daemon.options().env = c.env;
    daemon.options().env.push_back("ORVANE_CACHE_PROXY_UPSTREAM=" + upstream.url());
    daemon.home().Script("bin/claude", "exec cat");
    daemon.Start();
    const std::string id = daemon.CreateWindow({"claude"});
    std::string proxy;
    for (const std::string& entry : daemon.env()) {
      if (entry.starts_with("ORVANE_CACHE_PROXY_PORT=")) proxy = "http://127.0.0.1:" + entry.substr(24);
    }

    std::optional<http::Response> answer;
    std::string body;
    TaskGroup calls;
    calls.Go("call", [&](const Context& ctx) {
      answer = http::Client().Do(ctx, {.method = "POST", .url = proxy + "/w/" + id + "/v1/messages", .body = kCall});
      body = ReadAll(ctx, *answer);
    });
    ASSERT_TRUE(Eventually([&] { return upstream.requests().size() == 1; })) << c.how;
    c.go(daemon);
    calls.Wait();
    ASSERT_TRUE(answer) << c.how;
    EXPECT_EQ(answer->status, 200) << c.how;
    EXPECT_EQ(body, Join(Strings(std::begin(kEvents), std::end(kEvents)), "")) << c.how;
    EXPECT_THAT(upstream.requests(), SizeIs(1)) << c.how << ": the call was not made again";
    const std::string journal = ReadFile(daemon.data_dir() / "cacheproxy.jsonl");
    EXPECT_THAT(journal, AllOf(HasSubstr(R"("status":200)"), HasSubstr(R"("output_tokens":2)"))) << c.how;
    EXPECT_THAT(journal, Not(HasSubstr("canceled"))) << c.how;
  }
}

// Whatever the client puts in its request line, the answer comes from the upstream, under the client's path.
TEST_F(Metering, SendsRequestsOnlyToItsUpstream) {
  const http::TestServer elsewhere(http::Answering(200, "elsewhere"));
  const struct {
    std::string request, status, upstream_path;
  } cases[] = {
      {"GET @" + elsewhere.address() + "/ssrf", "HTTP/1.1 400 Bad Request", ""},
      {"GET .evil.test/x", "HTTP/1.1 400 Bad Request", ""},
      {"GET *", "HTTP/1.1 400 Bad Request", ""},
      {"CONNECT " + elsewhere.address(), "HTTP/1.1 400 Bad Request", ""},
      {"GET http://evil.test/x", "HTTP/1.1 403 Forbidden", ""},
      {"GET http://" + elsewhere.address() + "/loopback", "HTTP/1.1 200 OK", "/loopback"},
      {"GET /w/abc/v1/models#x?y=1", "HTTP/1.1 200 OK", "/v1/models%23x"},
  };
  Strings expected;
  for (const auto& c : cases) {
    EXPECT_EQ(statusLineFor(c.request), c.status) << c.request;
    if (!c.upstream_path.empty()) expected.push_back(c.upstream_path);
  }
  EXPECT_THAT(elsewhere.requests(), IsEmpty());
  Strings paths;
  for (const auto& request : upstream_.requests()) {
    paths.push_back(request.path);
    EXPECT_FALSE(request.headers.Has("Authorization")) << request.path;
  }
  EXPECT_EQ(paths, expected);
}

// A call that the proxy reads whole to measure it is bounded like an API message: one announced beyond the cap is
// answered at once, and the upstream never sees it.
TEST_F(Metering, RefusesACallTooLargeToRead) {
  const std::string address(TrimPrefix(proxyURL(), "http://"));
  Socket socket = DialTcp(Patiently(), address);
  socket.Write(Patiently(), fmt::format("POST /w/abc/v1/messages HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n"
                                        "Content-Type: application/json\r\nConnection: close\r\n\r\n{{",
                                        address, 200 * MiB));
  const std::string answer = ReadAll(Patiently(), socket);
  EXPECT_EQ(Cut(answer, "\r\n").before, "HTTP/1.1 413 Payload Too Large");
  EXPECT_THAT(answer, HasSubstr(R"({"error":{"message":"message of 209715200 bytes is larger than the limit)"));
  EXPECT_THAT(answer, HasSubstr(R"(","type":"request_too_large"},"type":"error"})"));
  EXPECT_THAT(upstream_.requests(), IsEmpty());
  ASSERT_TRUE(Eventually([&] { return journalLines() == 1; }));
  EXPECT_THAT(ReadFile(daemon_.data_dir() / "cacheproxy.jsonl"),
              AllOf(HasSubstr(R"("window":"abc")"), HasSubstr(R"("status":413)")));
}

// A call that finds the messages in flight holding the budget is told to come again, which a client does, rather than
// that it is too large, which it takes as final. Here three calls of the largest size hold it: all but their last bytes
// have been read, so they have taken their shares; a fourth has sent more than is left.
TEST_F(Metering, AnswersACallThatFindsTheBudgetHeldAsTemporary) {
  const std::string address(TrimPrefix(proxyURL(), "http://"));
  const std::string head = fmt::format(
      "POST /w/abc/v1/messages HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n\r\n",
      address, 96 * MiB);
  const std::string most_of_a_body(96 * MiB - 1, ' ');
  std::vector<Socket> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(DialTcp(Patiently(), address));
    holders.back().Write(Patiently(), head + most_of_a_body);
  }
  Socket socket = DialTcp(Patiently(), address);
  // A body announced and not sent would hold nothing. The proxy stops reading this one, so it is sent beside.
  std::jthread sending([&] { Try([&] { socket.Write(Patiently(), head + std::string(40 * MiB, ' ')); }); });
  const std::string answer = ReadAll(Patiently(), socket);
  EXPECT_EQ(Cut(answer, "\r\n").before, "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(answer, HasSubstr("\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(answer, HasSubstr(R"({"error":{"message":"the messages in flight)"));
  EXPECT_THAT(answer, HasSubstr(R"(","type":"overloaded_error"},"type":"error"})"));
  EXPECT_THAT(upstream_.requests(), IsEmpty());
  ASSERT_TRUE(Eventually([&] { return journalLines() >= 1; }));
  EXPECT_THAT(ReadFile(daemon_.data_dir() / "cacheproxy.jsonl"), HasSubstr(R"("status":503)"));
}

// A client that shuts down its side once its request is sent still waits for the answer: the call goes through.
TEST_F(Metering, ForwardsACallWhoseClientHalfClosesAfterIt) {
  const std::string address(TrimPrefix(proxyURL(), "http://"));
  Socket socket = DialTcp(Patiently(), address);
  socket.Write(Patiently(),
               fmt::format("POST /w/hc/v1/messages HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\n\r\n{}",
                           address, kCall.size(), kCall));
  socket.CloseWrite();
  const std::string answer = ReadAll(Patiently(), socket);
  EXPECT_EQ(Cut(answer, "\r\n").before, "HTTP/1.1 200 OK");
  EXPECT_THAT(answer, HasSubstr("end_turn"));
  ASSERT_THAT(upstream_.requests(), SizeIs(1));
  EXPECT_EQ(upstream_.requests()[0].body, kCall);
  ASSERT_TRUE(Eventually([&] { return journalLines() == 1; }));
  EXPECT_THAT(ReadFile(daemon_.data_dir() / "cacheproxy.jsonl"), HasSubstr(R"("status":200)"));
}

// Claude Code sends no Origin and names a loopback host; a web page does not.
TEST_F(Metering, RefusesWebPagesAndOtherHosts) {
  const struct {
    const char *method, *path;
    http::Headers headers;
    int status;
  } cases[] = {
      {"POST", "/w/abc/v1/messages", {{"Origin", "https://evil.test"}, {"Content-Type", "text/plain"}}, 403},
      {"POST", "/w/abc/v1/messages", {{"Host", "evil.test"}}, 403},
      {"GET", "/health", {{"Host", "attacker.example"}}, 403},
      {"GET", "/health", {{"Host", "localhost"}}, 200},
  };
  for (const auto& c : cases) {
    const std::string_view body = c.method == std::string_view("POST") ? kCall : "";
    http::Response answer = http::Client().Do(Patiently(), {c.method, proxyURL() + c.path, c.headers, body});
    ReadAll(Patiently(), answer);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.headers.begin()->value;
  }
  // Nor is a call with its Host twice passed on, though both name this machine.
  const std::string address(TrimPrefix(proxyURL(), "http://"));
  Socket twice = DialTcp(Patiently(), address);
  twice.Write(Patiently(), fmt::format("POST /w/abc/v1/messages HTTP/1.1\r\nHost: {0}\r\nHost: {0}\r\n"
                                       "Content-Length: {1}\r\nConnection: close\r\n\r\n{2}",
                                       address, kCall.size(), kCall));
  EXPECT_THAT(ReadAll(Patiently(), twice), StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(call("abc"), 200);
  ASSERT_TRUE(Eventually([&] { return journalLines() == 1; }));
  EXPECT_THAT(upstream_.requests(), SizeIs(1));
}

TEST_F(Metering, ServesTheStatisticsOfItsWindows) {
  const std::string id = daemon_.CreateWindow({"claude"});
  auto stats = daemon_.Client<rpc::StatsServiceClient>();
  api::GetUsageStatsRequest request;
  request.set_has_tz_offset(true);
  request.set_tz_offset_minutes(-330);
  api::GetUsageStatsResponse usage;
  ASSERT_TRUE(Eventually([&] {
    usage = stats.GetUsageStats(Patiently(), request);
    return usage.windows_size() == 1;
  }));
  EXPECT_EQ(usage.timezone(), "UTC-5");
  ASSERT_EQ(usage.periods_size(), 4);
  EXPECT_EQ(usage.periods(3).window(), api::STATS_WINDOW_ALL);
  EXPECT_EQ(usage.periods(3).from_ms(), 0);
  EXPECT_EQ(usage.windows(0).session_id(), id);
  EXPECT_EQ(usage.windows(0).agent(), "claude");
  EXPECT_TRUE(usage.windows(0).live());

  api::GetHostStatsRequest host_request;
  host_request.set_workspace_id(daemon_.Window(id).workspace_id());
  const api::GetHostStatsResponse host = stats.GetHostStats(Patiently(), host_request);
  EXPECT_GT(host.host().cpu_cores(), 0u);
  EXPECT_GT(host.host().mem_total(), 0u);
  EXPECT_GT(host.host().daemon_rss(), 0u);
  EXPECT_EQ(host.node_id(), "local");
  ASSERT_EQ(host.sessions_size(), 1);
  EXPECT_EQ(host.sessions(0).session_id(), id);
  EXPECT_GE(host.sessions(0).processes(), 1u);
}

// A daemon whose windows outlive it in their supervisors, with the stand-in agent as Claude Code and a model's API that
// gives each call the answer that a test chose. The test plays the agent's calls through the cache proxy and writes
// what the agent would into its transcript.
class ServedAnswers : public ::testing::Test {
 protected:
  ServedAnswers() {
    daemon_.options().env = {"ORVANE_SUPERVISE=1", "ORVANE_CACHE_PROXY_UPSTREAM=" + upstream_.url()};
    daemon_.Start();
  }

  // The first window, which has answered one prompt of the stand-in's: 100 tokens in.
  std::string startConversation() {
    const std::string window = daemon_.CreateWindow({"claude"});
    daemon_.Type(window, "one\r");
    EXPECT_TRUE(Eventually([&] { return inputOf(window) == 100; })) << daemon_.Window(window).DebugString();
    conversation_ = daemon_.Window(window).agent_session_id();
    transcript_ = Glob(Glob(daemon_.home() / ".claude/projects", "*").at(0), conversation_ + ".jsonl").at(0);
    return window;
  }

  std::string proxy() const {
    for (const std::string& entry : daemon_.env()) {
      if (entry.starts_with("ORVANE_CACHE_PROXY_PORT=")) return "http://127.0.0.1:" + entry.substr(24);
    }
    return "";
  }

  // A call of `window`'s agent, answered `id` with `input` tokens in, under the API's request id `request`.
  void call(const std::string& window, const std::string& id, int64_t input, const std::string& request = "") {
    *next_answer_.Lock() = {
        fmt::format(R"({{"id":"{}","type":"message","usage":{{"input_tokens":{},"output_tokens":1}}}})", id, input),
        request};
    http::Response response = http::Client().Do(
        Patiently(), {.method = "POST", .url = proxy() + "/w/" + window + "/v1/messages", .body = std::string(kCall)});
    ReadAll(Patiently(), response);
    EXPECT_EQ(response.status, 200);
  }

  void transcribe(const json::Object& line) const {
    json::Object stamped = line;
    stamped.emplace_back("sessionId", conversation_);
    if (std::ranges::none_of(line, [](const auto& member) { return member.first == "timestamp"; })) {
      stamped.emplace_back("timestamp", FormatRfc3339Nano(Now()));
    }
    File::OpenForAppend(transcript_).Write(json::Encode(stamped) + "\n");
  }

  // The call, and its answer as the agent writes it into the transcript.
  void answer(const std::string& window, const std::string& id, int64_t input, const std::string& request = "") {
    call(window, id, input, request);
    transcribeAnswer(id, input, request);
  }

  void transcribeAnswer(const std::string& id, int64_t input, const std::string& request = "") const {
    const json::Object usage = {{"input_tokens", input}, {"output_tokens", 1}};
    const json::Object message = {{"id", id}, {"role", "assistant"}, {"model", "standin-large-1"}, {"usage", usage}};
    json::Object line = {{"type", "assistant"}, {"message", message}};
    if (!request.empty()) line.emplace_back("requestId", request);
    transcribe(line);
  }

  // Of every model.
  int64_t inputOf(const std::string& window) const {
    const api::Session listed = daemon_.Window(window);
    int64_t input = 0;
    for (const api::TokenUsage& model : listed.usage()) input += model.input_tokens();
    return input;
  }

  struct Answer {
    std::string body, request_id;
  };
  Guarded<Answer> next_answer_;  // what the model's API answers
  const http::TestServer upstream_{[this](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    const Answer answer = next_answer_.Copy();
    if (!answer.request_id.empty()) response.headers.Set("Request-Id", answer.request_id);
    response.Send(ctx, 200, "application/json", answer.body);
  }};
  TestDaemon daemon_{{.start = false}};
  const StandinAgent agent_{daemon_.home().path()};
  std::string conversation_;
  Path transcript_;
};

// Two windows on one conversation both follow its transcript, in which each answer belongs to the window whose agent
// the cache proxy saw ask for it. A daemon killed and started again, while the supervisors keep the windows, still
// gives each answer to its own window: one answered before the restart, and one after it.
TEST_F(ServedAnswers, KeepTheirOwnersThroughAColdRestart) {
  const std::string first = startConversation();
  api::CreateSessionRequest twin_request;
  twin_request.set_agent_session_id(conversation_);
  twin_request.mutable_chat()->add_argv("claude");
  const std::string twin = daemon_.sessions().CreateSession(Patiently(), twin_request).session().id();
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(twin).agent_session_id() == conversation_; }));

  answer(first, "msg_before", 1000);
  ASSERT_TRUE(Eventually([&] { return inputOf(first) == 1100; })) << daemon_.Window(first).DebugString();
  daemon_.Stop(SIGKILL);
  daemon_.Start();
  answer(twin, "msg_after", 20000);

  ASSERT_TRUE(Eventually([&] { return inputOf(twin) == 20000; })) << inputOf(twin);
  EXPECT_EQ(inputOf(first), 1100);
  const auto stats = daemon_.UsageOnce([](const auto& u) { return u.windows_size() == 2; });
  ASSERT_TRUE(stats);
  for (const api::WindowStats& window : stats->windows()) {
    EXPECT_EQ(window.messages(), window.session_id() == first ? 2 : 1) << window.DebugString();
  }
}

// The calls of a compaction are on no line of the transcript: a window counts what its agent was served while it
// compacted, and an answer that ended within that span and that the transcript holds too, once, whether the window
// read the compaction before that answer ended or after. A daemon started again counts all alike, in the window's
// usage and in the statistics, also from a journal that knows each answer by the message's id alone, as one written
// before the proxy kept the API's id of each call.
struct CompactionCase {
  const char* name;
  bool read_before_next;  // whether the window reads the compaction before the next answer has ended
  bool request_journalled;
};

class CompactionCalls : public ServedAnswers, public ::testing::WithParamInterface<CompactionCase> {};

TEST_P(CompactionCalls, CountOnceThroughAColdRestart) {
  const bool read_before_next = GetParam().read_before_next;
  // The API's id of each call, as the proxy journals it.
  const auto journalled = [&](const std::string& request) { return GetParam().request_journalled ? request : ""; };
  const std::string window = startConversation();
  call(window, "msg_summary", 1000, journalled("req_summary"));
  // Stamped ahead, so that the next answer ends within the span of the compaction however slow the machine.
  constexpr Duration kAhead = 60s;
  const json::Object compacted = {{"trigger", "manual"}, {"durationMs", Milliseconds(kAhead + 10s)}};
  const json::Object boundary = {{"type", "system"},
                                 {"subtype", "compact_boundary"},
                                 {"uuid", "boundary-1"},
                                 {"timestamp", FormatRfc3339Nano(Now() + kAhead)},
                                 {"compactMetadata", compacted}};
  if (read_before_next) {
    transcribe(boundary);
    ASSERT_TRUE(Eventually([&] { return inputOf(window) == 1100; })) << inputOf(window);
    call(window, "msg_next", 20000, journalled("req_next"));
    transcribeAnswer("msg_next", 20000, "req_next");
  } else {
    call(window, "msg_next", 20000, "req_next");
    transcribe(boundary);
    transcribeAnswer("msg_next", 20000, "req_next");
  }
  ASSERT_TRUE(Eventually([&] { return inputOf(window) == 21100; })) << inputOf(window);
  // New input in the statistics: what was read, and written to the cache (4 of the stand-in's answer).
  const auto counted = [&](int64_t input) {
    return daemon_.UsageOnce(
        [&](const auto& u) { return u.windows_size() == 1 && u.windows(0).new_input() >= input + 4; });
  };
  ASSERT_TRUE(counted(21100));

  daemon_.Stop(SIGKILL);
  daemon_.Start();
  EXPECT_TRUE(Eventually([&] { return inputOf(window) == 21100; })) << inputOf(window);
  // The statistics have all that the window read again once they have what it reads after.
  answer(window, "msg_after", 300000);
  ASSERT_TRUE(Eventually([&] { return inputOf(window) == 321100; })) << inputOf(window);
  const auto stats = counted(321100);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->windows(0).new_input(), 321104);
  EXPECT_EQ(stats->windows(0).messages(), 4);
}

INSTANTIATE_TEST_SUITE_P(Metering, CompactionCalls,
                         ::testing::Values(CompactionCase{"ReadBeforeTheNextAnswer", true, true},
                                           CompactionCase{"ReadAfterTheNextAnswer", false, true},
                                           CompactionCase{"ReadBeforeTheNextAnswerByMessageIds", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zone of its own offset is a real zone only within a day of UTC.
TEST_F(Metering, RefusesAZoneMoreThanADayFromUtc) {
  auto stats = daemon_.Client<rpc::StatsServiceClient>();
  api::GetUsageStatsRequest request;
  request.set_has_tz_offset(true);
  const auto zone = [&](int minutes) {
    request.set_tz_offset_minutes(minutes);
    return stats.GetUsageStats(Patiently(), request).timezone();
  };
  std::string widest;
  ASSERT_TRUE(Eventually([&] { return !Try([&] { widest = zone(-1440); }); }));
  EXPECT_EQ(widest, "UTC-24");
  EXPECT_EQ(zone(1440), "UTC+24");
  for (const int minutes : {1441, -1441, 100'000, std::numeric_limits<int32_t>::min()}) {
    EXPECT_THAT([&] { zone(minutes); }, ThrowsCode(Code::kInvalidArgument, "more than a day from UTC")) << minutes;
  }
}

// The last pass before an exec sends what the windows did so far; when the exec fails, the exporter comes back with
// the reopened store, and its last pass at the shutdown sends the rest.
TEST(Telemetry, GoesOnAfterAnExecThatFailed) {
  Guarded<std::string> sent;
  http::TestServer backend{[&](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    const std::string body = ReadAll(ctx, *request.body);
    if (request.path == "/telemetry/api/v1/batch" && request.headers.Get("Authorization") == "Bearer t") {
      *sent.Lock() += body + "\n";
    }
    response.Send(ctx, 200, "application/json", "{}");
  }};
  TestDaemon daemon{{.env = {"ORVANE_ACCOUNT_URL=" + backend.url()}, .start = false}};
  daemon.home().Write(".orvane/account.json", R"({"token": "t", "email": "a@b.c"})");
  daemon.Start();
  auto stats = daemon.Client<rpc::StatsServiceClient>();
  const auto ended = [&](const std::string& id) {
    daemon.OutputToEnd(id);
    return Eventually([&] {
      const api::GetUsageStatsResponse usage = stats.GetUsageStats(Patiently(), {});
      return std::ranges::any_of(usage.windows(),
                                 [&](const auto& w) { return w.session_id() == id && w.exited_at_ms(); });
    });
  };
  const std::string before = daemon.CreateWindow({"true"});
  ASSERT_TRUE(ended(before));

  api::HandoffRequest request;
  request.set_binary_path(daemon.home().Script(".orvane/bin/vanishes",
                                               R"(rm "$0"; echo '{"protocol":"PROTOCOL_VERSION_V0","handoff":1}')"));
  daemon.events().Handoff(Patiently(), request);
  ASSERT_TRUE(Eventually([&] { return Contains(daemon.log(), "exec не удался"); }));
  EXPECT_THAT(sent.Copy(), HasSubstr(R"("sessionId":")" + before + R"(")"));

  std::string after;
  ASSERT_TRUE(Eventually([&] { return !Try([&] { after = daemon.CreateWindow({"true"}); }); }));
  ASSERT_TRUE(ended(after));
  daemon.Stop();
  EXPECT_THAT(sent.Copy(), HasSubstr(R"("sessionId":")" + after + R"(")"));
  // The cursors went on where the earlier exporter had left them.
  const std::string text = sent.Copy(), sent_before = R"("sessionId":")" + before;
  EXPECT_EQ(text.find(sent_before), text.rfind(sent_before));
}

// The install id is written once, so a damaged one cannot come back; the log says that it was replaced, and what was
// there is set aside beside it, even where it was too long to be read.
TEST(Telemetry, SaysWhenItsInstallIdWasLost) {
  for (const std::string& damage : {std::string(), NewUuid() + std::string(100, '\n')}) {
    TestDaemon daemon{{.start = false}};
    daemon.home().Write(".orvane/install_id", damage);
    daemon.Start();
    EXPECT_THAT(daemon.log(), AllOf(HasSubstr("state file lost"), HasSubstr("install_id")));
    EXPECT_THAT(ReadFile(daemon.data_dir() / "install_id"), SizeIs(36));
    const std::vector<Path> copies = Glob(daemon.data_dir(), "install_id.broken-*");
    ASSERT_THAT(copies, SizeIs(1)) << Quote(damage);
    EXPECT_EQ(ReadFile(copies[0]), damage);
  }
}

}  // namespace
}  // namespace orvane
