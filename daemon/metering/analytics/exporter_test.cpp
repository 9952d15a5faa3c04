/*
 * Drives the exporter and the sender end to end against a local HTTP test server, a store in a
 * temporary directory and a fake clock. Rows go in through `Store::Record`, a pass is run, and the
 * checks then compare what the server received with the cursor kept in the database. The exporter
 * tests call `Flush` directly or run the loop on a thread and stop it; the sender tests call
 * `Tick`. Other tests pin the text helpers used for command names, timestamps, headers, URLs and
 * span ids.
 */
#include "metering/analytics/exporter.h"

#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "http/testing/test_server.h"
#include "metering/analytics/command_bin.h"
#include "metering/analytics/sender.h"
#include "otlp.pb.h"

namespace orvane::metering {
namespace {

using http::TestServer;

// Stands in for the signed-in account. A rejection stores the reason and drops the token, so a
// test that goes on after a 401 must put a token back before the next `Flush` can send.
class FakeAccount : public TelemetryAccount {
 public:
  void MarkRejected(const std::string& reason) override {
    rejected = reason;
    token.reset();
  }
  bool TelemetryEnabled() const override { return enabled; }
  std::optional<std::string> Token() const override { return token; }

  bool enabled = true;
  std::optional<std::string> token = "secret";
  std::string rejected;
};

class ExporterTest : public ::testing::Test {
 protected:
  // The exporter holds raw pointers to the fixture's store, account and clock, so it must not
  // outlive the test body.
  std::unique_ptr<Exporter> exporter(const TestServer& backend) {
    return std::make_unique<Exporter>(store_.get(), &account_, "install-1", backend.url("/"),
                                      ExporterOptions{.clock = &clock_});
  }
  // Only `exited_ms` varies between rows; the other times stay at 1000. The paging tests rely on
  // this, since the lifecycle cursor they check ends up at an exit time.
  void addLifecycle(const std::string& id, int64_t exited_ms) {
    SessionLifecycleEvent event{{.session_id = id}};
    event.created_at = event.active_from = event.active_to = FromUnixMs(1000);
    event.exited_at = FromUnixMs(exited_ms);
    event.finalized = true;
    store_->Record(event);
  }
  // The records that the backend took, of every request.
  static std::vector<json::Value> records(const TestServer& backend, std::string_view family) {
    std::vector<json::Value> all;
    // The status that the server answered is not looked at, so records of a refused request are in
    // the result too.
    for (const auto& request : backend.requests()) {
      const json::Value body = json::Decode(request.body);
      for (const json::Value& record : body[family].AsArray()) all.push_back(record);
    }
    return all;
  }

  // Members are built in this order and destroyed in reverse: the directory has to exist before
  // `Store::Open` and must outlast the open store.
  TempDir dir_;
  FakeClock clock_;
  FakeAccount account_;
  std::unique_ptr<Store> store_ = Store::Open(dir_.path());
};

// More rows of one millisecond than fit in a page are all sent before the cursor takes that millisecond.
TEST_F(ExporterTest, SendsEveryLifecycleOfAMillisecondBeyondOnePage) {
  // One transaction, so that 501 inserts share a single commit.
  store_->db().Transaction([&] {
    for (int i = 0; i < 501; ++i) addLifecycle(fmt::format("w{}", i), 5000);
  });
  TestServer backend(http::Answering(200, "{}"));
  auto e = exporter(backend);
  EXPECT_EQ(e->Flush(Patiently()), 501);
  EXPECT_THAT(records(backend, "sessionLifecycle"), SizeIs(501));
  // The lifecycle cursor is a time in milliseconds, not a row id. Had it moved to 5000 after a
  // first page, the rest of that millisecond would count as sent and be lost.
  EXPECT_EQ(store_->Cursor("analytics_session_lifecycle"), 5000);
  // Nothing is sent twice: the cursor at 5000 now covers all 501 rows.
  EXPECT_EQ(e->Flush(Patiently()), 0);
}

// 497 rows have exit times of their own, 2000 to 2496, and four share 9000. Together they are 501,
// too many for one page, and the cut must fall between two times and not inside the group of four.
TEST_F(ExporterTest, KeepsTheRowsOfOneMillisecondInOnePage) {
  store_->db().Transaction([&] {
    for (int i = 0; i < 497; ++i) addLifecycle(fmt::format("a{}", i), 2000 + i);
    for (int i = 0; i < 4; ++i) addLifecycle(fmt::format("b{}", i), 9000);
  });
  TestServer backend(http::Answering(200, "{}"));
  EXPECT_EQ(exporter(backend)->Flush(Patiently()), 501);
  const auto requests = backend.requests();
  ASSERT_THAT(requests, SizeIs(2));
  // The first page stops at 497 although more rows were waiting, because taking part of the 9000
  // group would split it.
  EXPECT_EQ(json::Decode(requests[0].body)["sessionLifecycle"].AsArray().size(), 497u);
  EXPECT_EQ(json::Decode(requests[1].body)["sessionLifecycle"].AsArray().size(), 4u);
}

// One bad row among ten must not block the other nine. The exporter has to narrow a refused batch
// down until the bad row stands alone, skip it and move on.
TEST_F(ExporterTest, IsolatesTheRecordsThatTheBackendRefuses) {
  for (int i = 0; i < 10; ++i) {
    CommandEvent command{{.session_id = "s", .ts = FromUnixMs(1'000'000 + i)}};
    command.dedup_key = i == 6 ? "bad" : fmt::format("k{}", i);
    // An assignment, a full path and an argument, so that one line shows all that has to be cut
    // away before `python3` is sent.
    command.command = fmt::format("FOO=1 /usr/bin/python3 secret-argument-{}.py", i);
    command.resulted = true;
    store_->Record(command);
  }
  // Refuses whatever batch holds the bad key. The quotes are part of the search, so it matches the
  // JSON string itself and not a longer word.
  TestServer backend([](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    const std::string body = ReadAll(ctx, *request.body);
    response.Send(ctx, Contains(body, "\"bad\"") ? 400 : 200, "application/json", "{}");
  });
  LogCapture log;
  EXPECT_EQ(exporter(backend)->Flush(Patiently()), 9);
  // Nine rows count as sent, yet the cursor stands at 10: the refused row is passed over, or each
  // later pass would meet it again.
  EXPECT_EQ(store_->Cursor("analytics_command"), 10);
  EXPECT_THAT(log.text(), HasSubstr("telemetry: rows rejected by backend validation — skipped family=command rows=1"));
  for (const auto& request : backend.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("secret-argument")));
    EXPECT_EQ(request.headers.Get("Authorization"), "Bearer secret");
  }
  // Includes the batches answered with 400, so a good key can appear several times. The set below
  // counts each key once and leaves out the bad one.
  const auto sent = records(backend, "command");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["commandBin"].AsString(), "python3");
  std::set<std::string> keys;
  for (const json::Value& record : sent) {
    if (record["dedupKey"].AsString() != "bad") keys.insert(record["dedupKey"].AsString());
  }
  EXPECT_THAT(keys, SizeIs(9));
}

// Either condition alone is enough to hold back the request. The row is not dropped meanwhile:
// once both hold again, the same exporter sends it.
TEST_F(ExporterTest, SendsNothingUnlessSignedInWithTelemetryOn) {
  store_->Record(TokenUsageEvent{{.session_id = "s", .ts = FromUnixMs(5000)}});
  TestServer backend(http::Answering(200, "{}"));
  auto e = exporter(backend);
  account_.enabled = false;
  EXPECT_EQ(e->Flush(Patiently()), 0);
  account_.enabled = true;
  account_.token.reset();
  EXPECT_EQ(e->Flush(Patiently()), 0);
  EXPECT_THAT(backend.requests(), IsEmpty());
  account_.token = "secret";
  EXPECT_EQ(e->Flush(Patiently()), 1);
}

// The two kinds of failure part ways here: a 401 reports to the account and leaves the backoff at
// zero, while a 503 leaves the account alone and makes the backoff grow.
TEST_F(ExporterTest, ARefusedTokenSignsOutAndOtherFailuresBackOff) {
  store_->Record(TokenUsageEvent{{.session_id = "s", .ts = FromUnixMs(5000)}});
  // Guarded because the test changes it while the server's handler reads it. Declared before the
  // server, so it is destroyed after it.
  Guarded<int> status(401);
  TestServer backend([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    response.Send(ctx, *status.Lock(), "application/json", "{}");
  });
  auto e = exporter(backend);
  EXPECT_THAT([&] { e->Flush(Patiently()); }, ThrowsText("backend rejected token: HTTP 401"));
  EXPECT_EQ(account_.rejected, "telemetry: backend rejected token: HTTP 401");
  EXPECT_EQ(e->CurrentBackoff(), Duration{});
  // `MarkRejected` cleared the token; without a new one the next `Flush` would return 0 and never
  // see the 503.
  account_.token = "again";
  *status.Lock() = 503;
  // The wait doubles with each failure from 60s and is capped at 600s: 480s doubled would be 960s,
  // so the fifth and sixth both give 600s.
  for (const Duration expected : {60s, 120s, 240s, 480s, 600s, 600s}) {
    EXPECT_THAT([&] { e->Flush(Patiently()); }, ThrowsText("post batch: HTTP 503"));
    EXPECT_EQ(e->CurrentBackoff(), expected);
  }
  // After one 401 and six 503s the row is still unsent, so the cursor must not have moved.
  EXPECT_EQ(store_->Cursor("analytics_token_usage"), 0);
}

// The fake clock is never advanced, so the loop stays in its first sleep and the one request can
// come only from `Stop`.
TEST_F(ExporterTest, StopMakesOneLastPass) {
  store_->Record(TokenUsageEvent{{.session_id = "s", .ts = FromUnixMs(5000)}});
  TestServer backend(http::Answering(200, "{}"));
  auto e = exporter(backend);
  std::thread loop([&] { e->Run({}); });
  ASSERT_TRUE(clock_.WaitForSleepers());  // before the first tick
  e->Stop(Patiently());
  // A second call must return without hanging or failing, and the request count below stays at
  // one.
  e->Stop(Patiently());
  loop.join();
  EXPECT_THAT(backend.requests(), SizeIs(1));
  EXPECT_EQ(store_->Cursor("analytics_token_usage"), 1);
}

// A pass that waits on the backend when the stop comes is cut short, counts as no failure, and the last pass follows.
TEST_F(ExporterTest, StopCutsAPassInFlightShort) {
  store_->Record(TokenUsageEvent{{.session_id = "s", .ts = FromUnixMs(5000)}});
  // The handler refers to these, so they are declared before the server and destroyed after it.
  Latch arrived, release;
  std::atomic<int> calls = 0;
  TestServer backend([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    // Only the first request blocks, until it is released or its context ends. The request of the
    // last pass is answered at once.
    if (calls++ == 0) {
      arrived.Set();
      release.Wait(ctx);
    }
    response.Send(ctx, 200, "application/json", "{}");
  });
  auto e = exporter(backend);
  std::thread loop([&] { e->Run({}); });
  ASSERT_TRUE(clock_.WaitForSleepers());
  // Ends the loop's first sleep and so starts a pass.
  clock_.Advance(10s);
  // Waits until the request is inside the handler; otherwise `Stop` might come before the pass has
  // reached the backend.
  ASSERT_TRUE(arrived.Wait(Patiently()));
  e->Stop(Timeout(5s));
  loop.join();
  // Set only after the loop has ended, so an answer from the backend cannot be what let `Stop`
  // finish.
  release.Set();
  EXPECT_EQ(e->CurrentBackoff(), Duration{});
  EXPECT_EQ(store_->Cursor("analytics_token_usage"), 1);
  // The pass that was cut short and the last one. The row went out again because the first had not
  // moved the cursor.
  EXPECT_EQ(calls, 2);
}

// Leading assignments, the directory and double quotes are stripped. Where no plain name comes
// first, as in a substitution or a stray `;`, the result is empty, so raw command text is not
// passed on.
TEST(CommandBin, KeepsOnlyTheExecutablesName) {
  const std::pair<std::string, std::string> cases[] = {
      {"git status", "git"},
      {"FOO=1 BAR=2 /usr/local/bin/python3 x.py", "python3"},
      {"cd /tmp && make", "cd"},
      {"\"/opt/My Tools/run\" -v", "run"},
      {"./build.sh", "build.sh"},
      {"'my tool' x", ""},
      {"$(which python)", ""},
      {"; ls", ""},
      {"", ""},
  };
  for (const auto& [line, bin] : cases) EXPECT_EQ(ReduceCommandBin(line), bin) << line;
  // Trailing zeros of the fraction are dropped: 123 ms gives `.123`, 100 ms gives `.1`, and a
  // whole second has no fraction. Zero stands for no time and gives an empty string, while -1 is a
  // real time just before 1970.
  EXPECT_EQ(MillisRfc3339(1'767'614'400'123), "2026-01-05T12:00:00.123Z");
  EXPECT_EQ(MillisRfc3339(1'767'614'400'100), "2026-01-05T12:00:00.1Z");
  EXPECT_EQ(MillisRfc3339(1'767'614'400'000), "2026-01-05T12:00:00Z");
  EXPECT_EQ(MillisRfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(MillisRfc3339(0), "");
}

// With an interval of one hour on a clock that no test advances, the sender's own loop never
// wakes, and each pass is a direct `Tick`. The store and the sender have separate connections to
// the same database.
class SenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Sender> sender(const TestServer& collector) {
    return std::make_unique<Sender>(OpenAnalyticsDB(home_.path(), "sender", 5s, true),
                                    SenderConfig{.endpoint = collector.url("/"),
                                                 .interval = 1h,
                                                 .install_id = "install-1",
                                                 .version = "1.2.3",
                                                 .data_dir = home_.path(),
                                                 .clock = &clock_});
  }
  int64_t cursor(std::string_view name) { return store_->Cursor(name); }

  TempHome home_;
  FakeClock clock_;
  std::unique_ptr<Store> store_ = Store::Open(home_.path());
};

// A pass is delivered only when every request of it was taken: a later success does not hide an earlier failure.
TEST_F(SenderTest, AFailedRequestKeepsThePassFromCounting) {
  store_->db().Transaction([&] {
    for (int i = 0; i < 600; ++i) {
      CommandEvent command{{.session_id = "s", .ts = clock_.Now() - 1h}};
      command.dedup_key = fmt::format("k{}", i);
      command.command = "rm -rf /very/private/path";
      // Every second command fails, so spans with and without an error status go through the same
      // batch.
      command.exit_code = i % 2;
      command.resulted = true;
      store_->Record(command);
    }
  });
  Guarded<int> answered(0);
  Guarded<bool> fail_first(true);
  TestServer collector([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    // Counts the requests and fails only the first; the second one of the same pass gets 200.
    const bool fail = ++*answered.Lock() == 1 && *fail_first.Lock();
    response.Send(ctx, fail ? 500 : 200, "application/x-protobuf", "");
  });
  // Declared after the collector and so destroyed first: the sender's destructor makes a last
  // `Tick`, which still finds the server running.
  auto s = sender(collector);
  s->Tick(Patiently());
  // 600 spans make two requests, 512 and 88, and the second is sent even though the first failed.
  EXPECT_EQ(*answered.Lock(), 2);
  EXPECT_EQ(cursor("command"), 0);

  *fail_first.Lock() = false;
  s->Tick(Patiently());
  EXPECT_EQ(cursor("command"), 600);
  size_t spans = 0;
  for (const auto& request : collector.requests()) {
    EXPECT_EQ(request.path, "/v1/traces");
    EXPECT_THAT(request.body, Not(HasSubstr("private")));
    otlp::ExportTraceServiceRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(request.body));
    spans += decoded.resource_spans(0).scope_spans(0).spans_size();
  }
  // Two passes of 600. The 88 spans taken in the first pass are sent again, with the same ids,
  // since the cursor had stayed at 0.
  EXPECT_EQ(spans, 1200u);
}

TEST_F(SenderTest, PausesWhileTelemetryIsOffAndSendsFiveCountersPerRow) {
  TokenUsageEvent event{{.session_id = "s", .ts = clock_.Now()}};
  event.dedup_key = "t1";
  store_->Record(event);
  TestServer collector(http::Answering(200, ""));
  auto s = sender(collector);
  // Takes effect without a restart, because each `Tick` reads the settings anew. The row waits in
  // the store and goes out once the switch is on.
  home_.Write("settings.json", R"({"telemetry": false})");
  s->Tick(Patiently());
  EXPECT_THAT(collector.requests(), IsEmpty());
  home_.Write("settings.json", R"({"telemetry": true})");
  s->Tick(Patiently());
  ASSERT_THAT(collector.requests(), SizeIs(1));
  EXPECT_EQ(collector.requests()[0].path, "/v1/metrics");
  otlp::ExportMetricsServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(collector.requests()[0].body));
  const auto& metrics = decoded.resource_metrics(0).scope_metrics(0).metrics();
  ASSERT_EQ(metrics.size(), 5);
  EXPECT_EQ(metrics[0].name(), "mirel.token_usage.input");
  // The fifth counter is `messages`, which the event leaves at zero; a zero still gets its data
  // point.
  EXPECT_EQ(metrics[4].sum().data_points(0).as_int(), 0);
  EXPECT_EQ(cursor("token_usage"), 1);
}

// Each step removes one obstacle: no endpoint, an endpoint without a scheme, and telemetry forced
// off in odd case and spacing. An empty `ORVANE_TELEMETRY` does not count as off.
TEST(SenderConfig, StartsOnlyWhenAskedForAndAllowed) {
  TempHome home;
  EXPECT_FALSE(Sender::Start("i", home.path(), "v"));
  home.SetEnv("ORVANE_OTLP_ENDPOINT", "127.0.0.1:4318");
  EXPECT_FALSE(Sender::Start("i", home.path(), "v"));
  home.SetEnv("ORVANE_OTLP_ENDPOINT", "http://127.0.0.1:4318");
  home.SetEnv("ORVANE_TELEMETRY", " Off ");
  EXPECT_FALSE(Sender::Start("i", home.path(), "v"));
  home.SetEnv("ORVANE_TELEMETRY", "");
  EXPECT_TRUE(Sender::Start("i", home.path(), "v"));
}

TEST(SenderConfig, ReadsHeadersUrlsAndIds) {
  // Of the five pieces two survive: the empty one is skipped, `=x` has no name and `c` has no
  // equals sign.
  EXPECT_THAT(ParseOtlpHeaders("a=1, b = 2 ,,=x,c"), ElementsAre(std::pair<std::string, std::string>("a", "1"),
                                                                 std::pair<std::string, std::string>("b", "2")));
  EXPECT_EQ(SignalUrl("http://c:4318/v1/traces/", "/v1/traces"), "http://c:4318/v1/traces");
  // Only the signal's own path is recognised at the end of the base; a different one is appended
  // to whatever is there.
  EXPECT_EQ(SignalUrl("http://c:4318/v1/traces/", "/v1/metrics"), "http://c:4318/v1/traces/v1/metrics");
  EXPECT_EQ(SignalUrl("http://c:4318/", "/v1/metrics"), "http://c:4318/v1/metrics");
  EXPECT_EQ(DedupIds("command|k"), DedupIds("command|k"));
  // The kind is part of the hashed text, so a command and a lifecycle row with the same key do not
  // share ids.
  EXPECT_NE(DedupIds("command|k"), DedupIds("lifecycle|k"));
  EXPECT_EQ(DedupIds("command|k").first.size(), 16u);
  EXPECT_EQ(DedupIds("command|k").second.size(), 8u);
}

}  // namespace
}  // namespace orvane::metering
