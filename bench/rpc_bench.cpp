// Unary calls against @connectrpc/connect-node's server, and what idle streams cost.

#include "base/tasks.h"
#include "base/testing/testing.h"
#include "korvel/v0/session.rpc.h"
#include "report.h"
#include "rpc/envelope.h"

namespace orvane {
namespace {

constexpr size_t kCallers = 4, kCallsEach = 5000, kIdleStreams = 1000;

// A program that serves rpc::ScriptedService and prints its URL.
struct Peer {
  explicit Peer(Strings argv)
      : process(Process::Start({.argv = std::move(argv), .in = Stdio::Piped(), .out = Stdio::Piped()})),
        url(BufferedReader(process.out).ReadLine(Patiently(), KiB).value().text) {}

  // Declared before url, since members are initialized in this order and url is read from the
  // running process's output.
  Process process;
  std::string url;
};

// One client is shared by the 4 parallel callers. A run is 20,000 calls, so a best run of 2 s
// gives 10,000 a second.
double callsPerSecond(const Peer& peer) {
  rpc::SessionServiceClient client{rpc::Channel(peer.url)};
  api::SendInputRequest request;
  request.set_session_id("8f14e45f-ceea-467f-a0e6-0c5b1f3a9d21");
  request.set_data("ls -l\r");
  request.set_seq(1);
  const auto call = [&](size_t) {
    for (size_t i = 0; i < kCallsEach; ++i) client.SendInput({}, request);
  };
  return kCallers * kCallsEach / bench::BestSeconds([&] { InParallel(kCallers, call); });
}

// The request is encoded once by hand and posted through the plain HTTP client, which leaves each
// response open with its body unread. The client lives in this process, so its own memory is not
// in the peer's figures.
void reportIdleStreams(const Peer& peer) {
  api::AttachSessionRequest request;
  request.set_session_id("hang");
  request.set_from_offset(1);
  const std::string body = rpc::Envelope{.payload = rpc::ToBinary(request)}.Encode();
  const http::Client client;
  const pid_t pid = peer.process.pid();
  const double megabytes_before = bench::ResidentMegabytes(pid);

  // Holds the responses until both figures are taken, so that the streams are still open when they
  // are measured.
  std::vector<http::Response> streams;
  while (streams.size() < kIdleStreams) {
    streams.push_back(
        client.Do(Patiently(), {"POST",
                                peer.url + "/korvel.v0.SessionService/AttachSession",
                                {{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}},
                                body}));
  }
  // Taken after the last stream has opened, so that only the 3 s of idling count. CpuSeconds moves
  // in steps of 0.01 s, so the limit below is a single step.
  const double cpu_before = bench::CpuSeconds(pid);
  Context().Sleep(3s);
  bench::ReportBelow("rpc, 1,000 idle streams: memory", bench::ResidentMegabytes(pid) - megabytes_before, "MB", 100);
  bench::ReportBelow("rpc, 1,000 idle streams: CPU in 3 s", bench::CpuSeconds(pid) - cpu_before, "s", 0.01);
}

}  // namespace
}  // namespace orvane

int main() {
  using namespace orvane;
  PrepareProcess();
  const Peer ours({BuiltProgram("test-bin/rpc_driver"), "serve"});
  const Peer theirs({"node", CONNECT_NODE_SERVER});
  bench::Report("rpc, unary calls on 4 connections", callsPerSecond(ours), "/s", "connect-node", callsPerSecond(theirs),
                bench::AtLeast(2));
  // Runs after the unary calls, so what the server took up for them is already in the memory that
  // the streams are measured from.
  reportIdleStreams(ours);
}
