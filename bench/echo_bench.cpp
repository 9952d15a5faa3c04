// A keystroke's echo through an attached window, on Connect over HTTP/1.1 and over HTTP/2, beside tmux and beside the
// kernel's own echo on a cooked pseudo-terminal, which is what the machine can do at best, in interleaved rounds so
// that a swing of the machine falls on all four alike.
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

double median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// `keystroke` returns when the echo came, as the thread that read it saw it.
double medianMs(const std::function<Instant()>& keystroke) {
  std::vector<double> times;
  for (int i = 0; i < kKeystrokes; ++i) {
    Context().Sleep(2ms);
    const Instant start = MonotonicNow();
    times.push_back(Seconds(keystroke() - start) * 1e3);
  }
  return median(std::move(times));
}

// Types one keystroke at a time, through a client held for the whole round as a user's would be.
class Typist {
 public:
  Typist(const TestDaemon& daemon, const std::string& id) : sessions_(daemon.sessions()) {
    keystroke_.set_session_id(id);
    keystroke_.set_data("x");
  }
  void Type() { sessions_.SendInput(Patiently(), keystroke_); }

 private:
  rpc::SessionServiceClient sessions_;
  api::SendInputRequest keystroke_;
};

// An attached stream over HTTP/1.1, through the daemon's own client. As in the other rows the thread that reads the
// stream types: each echo that it reads types the next keystroke.
double overHttp1(const TestDaemon& daemon, const std::string& id) {
  Typist typist(daemon, id);
  // Attached once the first echo is in the window, the stream begins with it.
  typist.Type();
  std::vector<double> times;
  std::optional<Instant> typed;
  CancelScope reading(Patiently());
  rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) {
    // Each keystroke echoes one byte.
    if (chunk.offset() + chunk.data().size() <= times.size() + (typed ? 1 : 0)) return;
    if (typed) times.push_back(Seconds(MonotonicNow() - *typed) * 1e3);
    if (times.size() == kKeystrokes) {
      reading.Cancel();
      return;
    }
    Context().Sleep(2ms);
    typed = MonotonicNow();
    typist.Type();
  });
  api::AttachSessionRequest request;
  request.set_session_id(id);
  const auto error = Try([&] { daemon.sessions().AttachSession(reading, request, out); });
  if (times.size() < kKeystrokes) throw error.value_or(Error("the attached stream ended"));
  return median(std::move(times));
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
  Typist typist(daemon, id);
  // The answer's head leaves with the first output.
  typist.Type();
  client.Exchange(Patiently(), more);
  return medianMs([&] {
    seen = client.stream(stream).body.size();
    typist.Type();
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

// A terminal in its default, cooked mode echoes what its master is sent by itself: nothing of ours or of tmux's is on
// that road, only the write, the line discipline and the wake of the reader.
double inKernel(const TestDaemon& daemon) {
  auto terminal = session::StartOnPty({.argv = {"sh", "-c", "echo ready; exec cat"}, .env = daemon.env()}, kSize);
  readUntil(terminal.master, "ready");
  return medianMs([&] {
    terminal.master.Write({}, "x");
    readUntil(terminal.master, "x");
    return MonotonicNow();
  });
}

}  // namespace
}  // namespace orvane::bench

int main() {
  using namespace orvane;
  using namespace orvane::bench;
  const TestDaemon daemon;
  Runs http1, http2, tmux, kernel;
  for (int round = 0; round < kRounds; ++round) {
    http1.Add(overHttp1(daemon, daemon.CreateWindow({"cat"})));
    http2.Add(overHttp2(daemon, daemon.CreateWindow({"cat"})));
    tmux.Add(inTmux(daemon, round));
    kernel.Add(inKernel(daemon));
  }
  Report("keystroke to echo, Connect on HTTP/1.1", http1, "ms", "tmux", tmux, AtMost(0.75));
  Report("keystroke to echo, Connect on HTTP/2", http2, "ms", "tmux", tmux, AtMost(0.75));
  Report("keystroke to echo, HTTP/1.1, over the floor", http1, "ms", "the kernel's echo", kernel, AtMost(3));
  Report("keystroke to echo, HTTP/2, over the floor", http2, "ms", "the kernel's echo", kernel, AtMost(3));
}
