// Which outbound proxy the environment asks for.
#pragma once

#include <optional>

#include "base/env.h"
#include "base/url.h"

namespace orvane::http {

// By HTTPS_PROXY or HTTP_PROXY, less what NO_PROXY lists (names with their subdomains, addresses, CIDR ranges, "*");
// each also in lower case. Loopback never goes through a proxy. Throws for a proxy that is not an http URL.
std::optional<Url> ProxyFor(const Env& env, const Url& url);

}  // namespace orvane::http
