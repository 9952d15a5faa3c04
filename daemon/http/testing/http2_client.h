// One request over cleartext HTTP/2 with prior knowledge, as a gRPC client sends it: for tests of what the server makes
// of such a request. Each call has a connection of its own.
#pragma once

#include "base/context.h"
#include "http/headers.h"

namespace orvane::http {

struct Http2Answer {
  int status = 0;
  Headers headers, trailers;
  std::string body;
  uint32_t reset_code = 0;  // the stream's error code, when it was reset
};

// Sends `body` as far as the server lets it: a server that answers early and resets the stream leaves the rest unsent.
Http2Answer Http2Post(const Context& ctx, std::string_view address, std::string_view path, const Headers& headers,
                      std::string_view body);

}  // namespace orvane::http
