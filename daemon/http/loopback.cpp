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
    // A second Host line is refused even when it names the same (RFC 9112, section 3.2). On HTTP/2 the :authority
    // stands for it, and a Host field beside it that names the same is one with it (Http2Session).
    std::optional<std::string_view> host;
    bool one_host = true;
    for (const auto& [name, value] : request.headers) {
      if (!EqualFoldAscii(name, "Host")) continue;
      one_host = one_host && !host;
      host = value;
    }
    if (!host || !one_host) return response.SendError(ctx, 400, "400 Bad Request: want one Host");
    if (!IsLoopbackAuthority(*host)) return response.SendError(ctx, 403, "forbidden: Host is not a loopback name");
    next(ctx, request, response);
  };
}

}  // namespace orvane::http
