/*
 * Builds whole answers on top of Write, and picks a handler by path. Send sets the status and
 * headers before its one Write, since the head leaves with the first Write; the router answers
 * through SendError when no route matches.
 */
#include "http/handler.h"

#include "base/collections.h"

namespace orvane::http {

void ResponseWriter::Send(const Context& ctx, int status, std::string_view content_type, std::string_view body) {
  this->status = status;
  headers.Set("Content-Type", content_type);
  headers.Set("Content-Length", std::to_string(body.size()));
  Write(ctx, body);
}

void ResponseWriter::SendError(const Context& ctx, int status, std::string_view text) {
  headers.Set("X-Content-Type-Options", "nosniff");
  Send(ctx, status, "text/plain; charset=utf-8", fmt::format("{}\n", text));
}

std::unique_ptr<Connection> ResponseWriter::Hijack() { throw Error("connection can't be hijacked"); }

// Adding a path again replaces its handler.
void Router::Add(std::string path, Handler handler) { routes_.insert_or_assign(std::move(path), std::move(handler)); }

void Router::operator()(const Context& ctx, Request& request, ResponseWriter& response) const {
  const Handler* handler = Find(routes_, request.path);
  // In descending order, the first folder that matches is the longest.
  for (auto route = routes_.rbegin(); !handler && route != routes_.rend(); ++route) {
    // With "/a/" and "/a/b/" added, "/a/b/c" meets "/a/b/" first. "/a" matches neither, as the
    // slash is part of the prefix.
    if (route->first.ends_with('/') && request.path.starts_with(route->first)) handler = &route->second;
  }
  handler ? (*handler)(ctx, request, response) : response.SendError(ctx, 404, "404 page not found");
}

}  // namespace orvane::http
