// The cache proxy's cost: what it adds to the first byte of a small call and to a large request, the memory of a very
// long answer; and whether recording an event ever waits.
#include <unistd.h>

#include "base/testing/testing.h"
#include "http/client.h"
#include "http/testing/test_server.h"
#include "metering/analytics/sink.h"
#include "metering/cacheproxy/proxy.h"
#include "report.h"

namespace orvane::bench {
namespace {

// Runs the proxy, its upstream server and the client in one process, and compares calls sent
// through the proxy with the same calls sent straight to the upstream, so that the difference is
// the proxy's share. Resident memory is likewise that of all three together. A separate last part
// times the analytics sink in front of a deliberately slow recorder.
constexpr int kSmallCalls = 300;
constexpr size_t kLargeRequest = 2 * MiB, kHugeAnswer = GiB, kChunk = 256 * KiB;

std::string largeRequest() {
  std::string messages;
  // Each message is a little over 4,000 bytes, so the loop stops after 518 of them, just past 2
  // MiB. The comma goes before every message but the first, which keeps the array valid JSON.
  for (int i = 0; messages.size() < kLargeRequest; ++i) {
    messages += fmt::format(R"({}{{"role":"user","content":[{{"type":"text","text":"{}"}}]}})", i ? "," : "",
                            std::string(4000, 'a' + i % 26));
  }
  return R"({"model":"m","system":"s","messages":[)" + messages + "]}";
}

// The median time until the head of the answer has come.
double firstByteMs(const http::Client& client, const std::string& url, std::string_view body) {
  std::vector<double> times;
  for (int i = 0; i < kSmallCalls; ++i) {
    const Instant start = MonotonicNow();
    http::Response answer = client.Do(Patiently(), {.method = "POST", .url = url, .body = body});
    times.push_back(Seconds(MonotonicNow() - start) * 1000);
    // The body is read after the time is taken, so it is not part of the figure.
    ReadAll(Patiently(), answer);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

double wholeCallSeconds(const http::Client& client, const std::string& url, std::string_view body) {
  return BestSeconds(
      [&] {
        http::Response answer = client.Do(Patiently(), {.method = "POST", .url = url, .body = body});
        ReadAll(Patiently(), answer);
      },
      5);
}

// At 1 ms an event, the 100,000 events below would take at least 100 s to store one after another,
// and a Record that waited for even one would reach the 1,000 µs limit.
class SlowRecorder : public metering::Recorder {
 public:
  void Record(const metering::Event&) override { std::this_thread::sleep_for(1ms); }
};

void run() {
  TempDir dir;
  const std::string small = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string large = largeRequest();
  http::TestServer upstream([&](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    if (request.query != "huge") return response.Send(ctx, 200, "application/json", R"({"type":"message"})");
    response.headers.Set("Content-Type", "application/octet-stream");
    const std::string chunk(kChunk, 'x');
    // One chunk is reused for all 4,096 writes, so the upstream itself does not hold the 1 GiB in
    // the memory being measured.
    for (size_t sent = 0; sent < kHugeAnswer; sent += kChunk) response.Write(ctx, chunk);
  });
  metering::CacheProxy proxy(dir.path(), Listener::Tcp("127.0.0.1:0"), Url::Parse(upstream.url()));
  const http::Client client;
  const std::string direct = upstream.url("/v1/messages"), proxied = proxy.URL() + "/v1/messages";

  const double added = firstByteMs(client, proxied, small) - firstByteMs(client, direct, small);
  ReportBelow("proxy: added to the first byte, small call", added, "ms", 1);

  const Path file = dir.Write("large.json", large);
  // The baseline includes starting the sha256sum process, not just the hashing.
  const double sha = BestSeconds([&] { RunCommand({}, {.argv = {"sha256sum", file.native()}}); }, 5);
  const double added_large = wholeCallSeconds(client, proxied, large) - wholeCallSeconds(client, direct, large);
  Report("proxy: added to a 2 MB request", added_large * 1000, "ms", "sha256sum of it", sha * 1000, AtMost(3));

  const double before = ResidentMegabytes(::getpid());
  double peak = before;
  {
    http::Response answer = client.Do(Patiently(), {.method = "POST", .url = proxied + "?huge", .body = small});
    std::string buffer(kChunk, '\0');
    for (size_t total = 0; const size_t count = answer.Read(Patiently(), buffer);) {
      total += count;
      // True when this read has crossed a multiple of 64 MiB: the remainder is then smaller than
      // the count just added. That gives 16 samples over 1 GiB, whatever sizes the reads return.
      if (total % (64 * MiB) < count) peak = std::max(peak, ResidentMegabytes(::getpid()));
    }
  }
  ReportBelow("proxy: memory growth over a 1 GB answer", peak - before, "MB", 64);

  metering::Sink sink(std::make_shared<SlowRecorder>(), nullptr);
  Duration slowest{};
  for (int i = 0; i < 100'000; ++i) {
    const Instant start = MonotonicNow();
    sink.Record(metering::TokenUsageEvent{});
    // The maximum rather than a median, since a single call that waits is what matters here.
    slowest = std::max(slowest, MonotonicNow() - start);
  }
  ReportBelow("analytics: slowest Record behind a slow store", Seconds(slowest) * 1e6, "µs", 1000);
}

}  // namespace
}  // namespace orvane::bench

int main() { orvane::bench::run(); }
