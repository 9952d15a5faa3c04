#include "remote/open_bridge.h"

#include "base/url.h"
#include "http/client.h"

namespace orvane::remote {
namespace {

constexpr size_t kMaxBodyBytes = MiB;
constexpr Duration kDeliveryLimit = 10s;

http::Headers filtered(http::Headers headers) {
  headers.RemoveHopByHop();
  headers.Remove("Content-Length");
  return headers;
}

}  // namespace

std::optional<Callback> CallbackOf(std::string_view link) {
  const Query query = Query::Parse(Url::TryParse(link).value_or(Url{}).query);
  for (const char* wanted : {"redirect_uri", "redirect_url"}) {
    for (const auto& [name, value] : query.pairs) {
      const auto url = name == wanted ? Url::TryParse(value) : std::nullopt;
      if (!url || !IsOneOf(url->scheme, {"http", "https"}) || !IsOneOf(url->host, {"localhost", "127.0.0.1"})) continue;
      if (const uint16_t port = ParseInt<uint16_t>(url->port).value_or(0)) return Callback{port, url->host};
    }
  }
  return std::nullopt;
}

RelayedHeaders PackHeaders(http::Headers headers) {
  RelayedHeaders relayed;
  for (const auto& [name, value] : filtered(std::move(headers))) {
    api::HttpHeader& header = *relayed.Add();
    header.set_name(name);
    header.set_value(RepairUtf8(value));
  }
  return relayed;
}

http::Headers UnpackHeaders(const RelayedHeaders& relayed) {
  http::Headers headers;
  for (const api::HttpHeader& header : relayed) headers.Add(header.name(), header.value());
  headers.Validate();
  return filtered(std::move(headers));
}

std::string ReadLimited(const Context& ctx, Reader& body) {
  std::string bytes = ReadAll(ctx, body, kMaxBodyBytes + 1);
  if (bytes.size() > kMaxBodyBytes) throw Error(ErrBodyTooLarge);
  return bytes;
}

api::RelayHttpResponse Deliver(const Context& ctx, const api::RelayHttpRequest& request) {
  if (request.port() < 1 || request.port() > 65535) throw Error("bad port {}", request.port());
  const std::string& path = request.path();
  if (!path.starts_with('/') || path.starts_with("//") || !Url::TryParse(path)) throw Error("bad path");
  if (request.body().size() > kMaxBodyBytes) throw Error(ErrBodyTooLarge);

  const Context delivering = ctx.WithTimeout(kDeliveryLimit);
  const http::Client client;  // its own, so that no connection is kept
  http::Response answer =
      client.RoundTrip(delivering, {.method = FirstNonEmpty({request.method(), "GET"}),
                                    .url = fmt::format("http://127.0.0.1:{}{}", request.port(), path),
                                    .headers = UnpackHeaders(request.headers()),
                                    .body = request.body()});
  api::RelayHttpResponse response;
  response.set_status(answer.status);
  *response.mutable_headers() = PackHeaders(answer.headers);
  response.set_body(ReadLimited(delivering, answer));
  return response;
}

}  // namespace orvane::remote
