// A download through a forwarded port, which passes the hub and the node, beside one through a single socat relay.
#include "base/net.h"
#include "report.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr size_t kDownloadBytes = GiB;

// The best of three downloads, in units of 1e6 bytes: 1 GiB is 1073.7 MB, so a run of 0.5 s gives
// about 2147. Each run dials anew, within its time.
double megabytesPerSecond(uint16_t port) {
  std::string buffer(256 * KiB, '\0');
  return kDownloadBytes / 1e6 / BestSeconds([&] {
           Socket socket = DialTcp(Patiently(), fmt::format("127.0.0.1:{}", port));
           for (size_t total = 0; total < kDownloadBytes;) {
             const size_t count = socket.Read({}, buffer);
             // At the end of the stream total would stop growing, and the loop would never finish.
             if (count == 0) throw Error(ErrUnexpectedEof);
             total += count;
           }
         });
}

// The listeners ask for port 0, so the kernel picks the number, which is known only once the
// window reports it.
uint16_t portOf(const TestDaemon& daemon, const std::string& window) {
  if (!Eventually([&] { return daemon.Window(window).ports_size() > 0; })) throw Error("socat does not listen");
  return daemon.Window(window).ports(0).port();
}

void run() {
  const TestDaemon node({.args = {"--role", "node"}});
  const TestDaemon hub({.args = {"--node", "far=" + node.url()}});
  // With fork, socat goes on listening after a connection, which the repeated runs need.
  const std::string listen = "TCP-LISTEN:0,bind=127.0.0.1,fork";
  api::ForwardPortRequest request;
  request.set_session_id(
      hub.CreateWindow({"socat", "-U", "-b", "262144", listen, "OPEN:/dev/zero"}, hub.CreateSpace("far", "", "far")));
  request.set_port(portOf(hub, request.session_id()));
  // The relay dials the source's port directly, so both downloads draw on the same socat.
  const std::string relay = hub.CreateWindow({"socat", listen, fmt::format("TCP:127.0.0.1:{}", request.port())});

  const double ours = megabytesPerSecond(hub.sessions().ForwardPort(Patiently(), request).local_port());
  Report("a forwarded port", ours, "MB/s", "a socat relay", megabytesPerSecond(portOf(hub, relay)), AtLeast(0.5));
}

}  // namespace
}  // namespace orvane::bench

int main() { orvane::bench::run(); }
