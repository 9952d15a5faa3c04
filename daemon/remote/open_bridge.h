// What the hub and a node share to carry a browser's sign-in callback to an agent that waits on the node's loopback.
#pragma once

#include <optional>

#include "api/api.h"
#include "base/io.h"
#include "http/headers.h"
#include "korvel/v0/session.pb.h"

namespace orvane::remote {

inline constexpr Sentinel ErrBodyTooLarge{"body exceeds 1 MB"};

using RelayedHeaders = google::protobuf::RepeatedPtrField<api::HttpHeader>;

struct Callback {
  uint16_t port = 0;
  std::string host;  // "localhost" or "127.0.0.1"
};

// Where a sign-in link's redirect_uri or redirect_url leads, when that is a loopback port.
std::optional<Callback> CallbackOf(std::string_view link);

// To and from their form in the API. Both leave out what concerns one connection only.
RelayedHeaders PackHeaders(http::Headers headers);
http::Headers UnpackHeaders(const RelayedHeaders& relayed);

// A whole body; throws ErrBodyTooLarge.
std::string ReadLimited(const Context& ctx, Reader& body);

// Makes the request to 127.0.0.1. A redirect is an answer like any other.
api::RelayHttpResponse Deliver(const Context& ctx, const api::RelayHttpRequest& request);

}  // namespace orvane::remote
