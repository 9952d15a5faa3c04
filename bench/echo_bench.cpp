// A keystroke's echo through an attached window, on Connect over HTTP/1.1 and over HTTP/2, beside tmux, in interleaved
// rounds so that a swing of the machine falls on all three alike.
#include "http/testing/http2_client.h"
#include "report.h"
#include "rpc/envelope.h"
#include "session/pty/pty.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr int kRounds = 5;
constexpr int kKeystrokes = 300;
constexpr session::TerminalSize kSize{80, 24};

// `keystroke` returns when the echo came, as the thread that read it saw it.
double medianMs(const std::function<Instant()>& keystroke) {
  std::vector<double> times;
  for (int i = 0; i < kKeystrokes; ++i) {
    Context().Sleep(2ms);
    const Instant start = MonotonicNow();
    times.push_back(Seconds(keystroke() - start) * 1e3);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// An attached stream over HTTP/1.1, through the daemon's own client. Its thread notes when the echo came, since the
// wake-up of the thread that typed is the bench's own.
double overHttp1(const TestDaemon& daemon, const std::string& id) {
  Wakeup echoed;
  std::atomic<Instant> came;
  TaskGroup viewer;
  viewer.Go("viewer", [&](const Context& ctx) {
    api::AttachSessionRequest request;
    request.set_session_id(id);
    rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk&) {
      came = MonotonicNow();
      echoed.Notify();
    });
    daemon.sessions().AttachSession(ctx, request, out);
  });
  return medianMs([&] {
    daemon.Type(id, "x");
    echoed.Wait(Patiently());
    return came.load();
  });
}

// The same stream over HTTP/2 with prior knowledge, as a gRPC or browser client would hold it.
double overHttp2(const TestDaemon& daemon, const std::string& id) {
  http::Http2TestClient client(DialTcp(Patiently(), daemon.url().substr(std::string_view("http://").size())));
  api::AttachSessionRequest request;
  request.set_session_id(id);
  const int32_t stream = client.Post("/korvel.v0.SessionService/AttachSession", "application/connect+proto",
                                     rpc::Envelope{0, request.SerializeAsString()}.Encode());
  size_t seen = 0;
  const auto more = [&] { return client.stream(stream).body.size() > seen || client.stream(stream).closed; };
  // The answer's head leaves with the first output.
  daemon.Type(id, "x");
  client.Exchange(Patiently(), more);
  return medianMs([&] {
    seen = client.stream(stream).body.size();
    daemon.Type(id, "x");
    client.Exchange(Patiently(), more);
    if (client.stream(stream).closed) throw Error("the attached stream ended");
    return MonotonicNow();
  });
}

void readUntil(Stream& terminal, std::string_view text) {
  char buffer[32 * KiB];
  while (const size_t count = terminal.Read(Patiently(), buffer)) {
    if (Contains({buffer, count}, text)) break;
  }
}

double inTmux(const TestDaemon& daemon, int round) {
  Env env = daemon.env();
  env.push_back("TERM=xterm-256color");
  const Path conf = daemon.home().Write("tmux.conf", "set -g status off\n");
  const Path socket = daemon.home() / fmt::format("tmux-{}", round);
  auto client = session::StartOnPty(
      {.argv = {"tmux", "-S", socket, "-f", conf, "new-session", "echo ready; cat"}, .env = env}, kSize);
  readUntil(client.master, "ready");
  const double median = medianMs([&] {
    client.master.Write({}, "x");
    readUntil(client.master, "x");
    return MonotonicNow();
  });
  daemon.Run({"-S", socket, "kill-server"}, "tmux");
  return median;
}

}  // namespace
}  // namespace orvane::bench

int main() {
  using namespace orvane;
  using namespace orvane::bench;
  const TestDaemon daemon;
  Runs http1, http2, tmux;
  for (int round = 0; round < kRounds; ++round) {
    http1.Add(overHttp1(daemon, daemon.CreateWindow({"cat"})));
    http2.Add(overHttp2(daemon, daemon.CreateWindow({"cat"})));
    tmux.Add(inTmux(daemon, round));
  }
  Report("keystroke to echo, Connect on HTTP/1.1", http1, "ms", "tmux", tmux, AtMost(1));
  Report("keystroke to echo, Connect on HTTP/2", http2, "ms", "tmux", tmux, AtMost(1));
}
