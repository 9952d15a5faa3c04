#include "http/serving.h"

#include "base/log.h"
#include "base/url.h"

namespace orvane::http {

Request Serving::NewRequest(std::string method, std::string_view target, Headers headers) const {
  Request request{.method = std::move(method), .headers = std::move(headers), .peer = peer, .stopping = stopping};
  // A client that takes us for a proxy sends the whole URL.
  const auto url = target.starts_with("http://") ? Url::TryParse(target) : std::nullopt;
  const std::string origin_form = url ? url->Target() : std::string(target);
  const Halves halves = Cut(origin_form, "?");
  request.path = halves.before;
  request.query = halves.after;
  return request;
}

bool Exchange::Run(const Context& ctx, const Handler& handler, Request& request) {
  const auto error = Try([&] {
    handler(ctx, request, *this);
    finish(ctx);
  });
  if (!error) return true;
  if (head_sent()) return false;
  if (!ctx.Done()) log::Warn("http: handler failed", "path", request.path, "err", *error);
  headers = trailers = {};
  return !Try([&] {
    SendError(ctx, 500, "500 Internal Server Error");
    finish(ctx);
  });
}

}  // namespace orvane::http
