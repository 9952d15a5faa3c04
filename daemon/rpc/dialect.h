// Which protocol and encoding a call speaks, and what each calls its headers. A plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "http/headers.h"

namespace orvane::rpc {

enum class Protocol { kConnectUnary, kConnectStream, kGrpc, kGrpcWeb };

struct Dialect {
  // Those in which a unary or a streaming method can be called.
  static const std::vector<Dialect>& All(bool streams);

  // The type must match exactly. Above all, none of those that a web page may send without a preflight does.
  static const Dialect* Find(std::string_view content_type, bool streams);

  std::string_view encoding_header() const;
  std::string_view accept_encoding_header() const;

  // The time limit that the caller sent. Throws InvalidArgument for a malformed one.
  std::optional<Duration> TimeoutOf(const http::Headers& headers) const;

  bool is_connect() const { return protocol == Protocol::kConnectUnary || protocol == Protocol::kConnectStream; }

  std::string content_type;
  Protocol protocol;
  bool json = false;
};

}  // namespace orvane::rpc
