#include "http/loopback.h"

#include "base/net.h"
#include "base/text.h"

namespace orvane::http {

bool IsLoopbackAuthority(std::string_view authority) {
  const auto split = TrySplitAuthority(authority);
  return split && std::ranges::all_of(split->port, IsAsciiDigit) && IsLoopbackHost(split->host);
}

Handler LoopbackOnly(Handler next) {
  return [next = std::move(next)](const Context& ctx, Request& request, ResponseWriter& response) {
    // HTTP/2 gives the :authority first, and a Host field that a client sent too must not name another.
    const auto hosts = request.headers.Values("Host");
    if (hosts.empty() || std::ranges::any_of(hosts, [&](std::string_view host) { return host != hosts[0]; })) {
      return response.SendError(ctx, 400, "400 Bad Request: want one Host");
    }
    if (!IsLoopbackAuthority(hosts[0])) return response.SendError(ctx, 403, "forbidden: Host is not a loopback name");
    next(ctx, request, response);
  };
}

}  // namespace orvane::http
