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
    std::optional<std::string_view> host;
    bool one_host = true;
    for (const auto& [name, value] : request.headers) {
      if (!EqualFoldAscii(name, "Host")) continue;
      one_host = one_host && (!host || value == *host);
      host = host.value_or(value);
    }
    if (!host || !one_host) return response.SendError(ctx, 400, "400 Bad Request: want one Host");
    if (!IsLoopbackAuthority(*host)) return response.SendError(ctx, 403, "forbidden: Host is not a loopback name");
    next(ctx, request, response);
  };
}

}  // namespace orvane::http
