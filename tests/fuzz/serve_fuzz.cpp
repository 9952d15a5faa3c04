// Any bytes that a client sends the API's server, over HTTP/1.1 or HTTP/2: behind the loopback check, no handler sees a
// request without a path, or whose Host names another host, and every connection ends with its client.
#include <cstdlib>

#include "base/log.h"
#include "base/net.h"
#include "http/loopback.h"
#include "http/server.h"

using namespace orvane;
using namespace orvane::http;

namespace {

constexpr Duration kExchangeLimit = 8s;  // below libFuzzer's -timeout, so that a hang shows as this target's abort

void behindTheCheck(const Context& ctx, Request& request, ResponseWriter& response) {
  if (!request.path.starts_with('/') && request.method != "CONNECT") std::abort();
  if (!IsLoopbackAuthority(request.headers.Get("Host"))) std::abort();
  const std::string body = request.has_body ? ReadAll(ctx, *request.body, MiB) : "";
  response.Send(ctx, 200, "text/plain", request.path + "?" + request.query + "\n" + body);
}

// One server for the whole run, with short limits, since the fuzzer's connections never wait for anything.
const Server& server() {
  static const bool quiet = (log::SetSink([](log::Level, std::string_view) {}), true);
  static const Server server(Listener::Tcp("127.0.0.1:0"), LoopbackOnly(behindTheCheck),
                             {.head_timeout = 1s, .body_timeout = 1s, .body_grace = 1s, .idle_timeout = 1s});
  (void)quiet;
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Context ctx = Timeout(kExchangeLimit);
  Socket client = DialTcp(ctx, server().address());
  Try([&] {
    client.Write(ctx, bytes);
    client.CloseWrite();
    ReadAll(ctx, client);
  });
  if (ctx.Done()) std::abort();  // the server kept a connection whose client had said all
  return 0;
}
