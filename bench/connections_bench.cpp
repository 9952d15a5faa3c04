// How long a short call waits when it comes behind a flood of slow bodies, under a descriptor limit that leaves room
// for 21 connections: each connection of the flood must be asked to make room before the call is taken from the
// listener's queue.
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "report.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr int kDescriptors = 256, kSlowBodies = 300, kRounds = 3;
constexpr std::string_view kHandshake = R"({"clientProtocol": 1})";
const std::string kHandshakePath = "/korvel.v0.EventService/Handshake";

std::string addressOf(const TestDaemon& daemon) { return daemon.url().substr(std::string_view("http://").size()); }

std::string handshake(const TestDaemon& daemon, size_t body_bytes, std::string_view sent) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     kHandshakePath, addressOf(daemon), body_bytes, sent);
}

// Seconds from the call's sending to its answer.
double behindAFlood(bool http2) {
  TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=5m"}, .start = false});
  daemon.options().program = daemon.home().Script(
      "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", kDescriptors, BuiltProgram("bin/orvaned")));
  daemon.Start();
  // Each sends a head and a byte of its body, then nothing more.
  std::vector<Socket> over_http1;
  std::vector<std::unique_ptr<http::Http2TestClient>> over_http2;
  for (int i = 0; i < kSlowBodies; ++i) {
    if (http2) {
      over_http2.push_back(std::make_unique<http::Http2TestClient>(DialTcp(Patiently(), addressOf(daemon))));
      over_http2.back()->Begin(kHandshakePath, {{"content-type", "application/json"}}, "{");
      over_http2.back()->Exchange(Patiently(), [] { return true; });
    } else {
      over_http1.push_back(DialTcp(Patiently(), addressOf(daemon)));
      over_http1.back().Write(Patiently(), handshake(daemon, 20, "{"));
    }
  }
  const Instant sent = MonotonicNow();
  int status = 0;
  if (http2) {
    http::Http2TestClient client(DialTcp(Patiently(), addressOf(daemon)));
    const int32_t id = client.Post(kHandshakePath, "application/json", std::string(kHandshake));
    client.Finish(Patiently(), id);
    status = client.stream(id).status;
  } else {
    http::Connection call(DialTcp(Patiently(), addressOf(daemon)));
    call.Write(Patiently(), handshake(daemon, kHandshake.size(), kHandshake));
    http::MessageReader answer(call, http::MessageReader::Kind::kResponse);
    status = answer.ReadHead(Patiently()).status;
  }
  if (status != 200) throw Error("the call behind the flood was answered {}", status);
  return Seconds(MonotonicNow() - sent);
}

}  // namespace
}  // namespace orvane::bench

int main() {
  using namespace orvane::bench;
  orvane::PrepareProcess();
  // The two protocols' runs interleaved, as the machine's load changes.
  Runs over_http1, over_http2;
  for (int round = 0; round < kRounds; ++round) {
    over_http1.Add(behindAFlood(false));
    over_http2.Add(behindAFlood(true));
  }
  ReportBelow("connections, a call behind 300 slow bodies", over_http1, "s", 1);
  ReportBelow("connections, the same over HTTP/2", over_http2, "s", 1);
}
