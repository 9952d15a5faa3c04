#include "http/serving.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "base/log.h"
#include "base/url.h"
#include "http/body_pace.h"

namespace orvane::http {
namespace {

void refuseTarget(const Context& ctx, Request&, ResponseWriter& response) {
  response.SendError(ctx, 400, "400 Bad Request: want a path");
}

}  // namespace

bool HasUnread(Connection& connection) {
  pollfd watched{connection.socket().fd(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

Duration ClientQuietFor(Connection& connection) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (HasUnread(connection) || ::getsockopt(connection.socket().fd(), IPPROTO_TCP, TCP_INFO, &info, &size) < 0) {
    return {};
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

Request Serving::NewRequest(std::string method, std::string_view target, Headers headers, Instant arrived) const {
  Request request{.method = std::move(method),
                  .headers = std::move(headers),
                  .peer = peer,
                  .arrived = arrived,
                  .stopping = stopping,
                  .why_stopping = why_stopping,
                  .limits = &slot.limits()};
  std::string origin_form(target);
  // A client that takes us for a proxy sends the whole URL, whose authority then stands for the Host, and a CONNECT
  // names a host and port. Any other form leaves the path empty, and the request is refused: a handler may put the
  // path behind a URL of its own.
  if (!target.starts_with('/') && request.method != "CONNECT") {
    const auto url = Url::TryParse(target);
    const bool absolute = url && IsOneOf(url->scheme, {"http", "https"}) && !url->host.empty();
    origin_form = absolute ? url->Target() : "";
    // Unless a second Host line is there to be refused.
    if (absolute && request.headers.Values("Host").size() <= 1) request.headers.Set("Host", url->Authority());
  }
  const Halves halves = Cut(origin_form, "?");
  request.path = halves.before;
  request.query = halves.after;
  return request;
}

bool Exchange::Run(const Context& ctx, const Handler& handler, Request& request) {
  const auto error = Try([&] {
    request.path.empty() ? refuseTarget(ctx, request, *this) : handler(ctx, request, *this);
    // A handler that gave up because its call was cut short has not answered: it must not pass for an empty success.
    if (!head_sent()) ctx.Check();
    finish(ctx);
  });
  if (!error) return true;
  if (head_sent()) return false;
  // A body that came too slowly is the client's affair.
  if (!ctx.Done() && !error->Is(ErrBodyTooSlow)) log::Warn("http: handler failed", "path", request.path, "err", *error);
  headers = trailers = {};
  return !Try([&] {
    SendError(ctx, 500, "500 Internal Server Error");
    finish(ctx);
  });
}

}  // namespace orvane::http
