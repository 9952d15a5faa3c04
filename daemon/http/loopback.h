// Keeps a server to the requests that name a loopback host. Every local process, and through a browser every web page,
// can reach a loopback port; a page whose name was rebound to 127.0.0.1 is "same-origin" to it and sends no Origin,
// but its Host still names the page's own host. Thread-safe.
#pragma once

#include "http/handler.h"

namespace orvane::http {

// Whether a Host field, "127.0.0.1:7333", "[::1]:7333" or "localhost", names a loopback host.
bool IsLoopbackAuthority(std::string_view authority);

// Answers 400 to a request without exactly one Host, 403 to one whose Host names another host, and passes the rest to
// `next`. On HTTP/2 the :authority stands for Host.
Handler LoopbackOnly(Handler next);

}  // namespace orvane::http
