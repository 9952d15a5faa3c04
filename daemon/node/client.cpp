#include "node/client.h"

#include "base/net.h"
#include "base/url.h"

namespace orvane::node {
namespace {

std::string checkedUrl(std::string_view text) try {
  const Url url = Url::Parse(text);
  if (url.scheme != "http" || url.Authority().empty()) throw Error("want http://host:port");
  if (!IsLoopbackHost(url.host) || (EqualFold(url.host, "localhost") && url.host != "localhost")) {
    throw Error(ErrNotLoopback);
  }
  return url.ToString();
} catch (const Error& error) {
  throw error.Wrap("node url {}", Quote(text));
}

}  // namespace

std::shared_ptr<Client> Client::New(std::string_view text) {
  const std::string url = checkedUrl(text);
  const auto down = std::make_shared<std::atomic<bool>>(false);
  const rpc::Channel gated(url, [down](const std::function<void()>& call) {
    if (*down) throw Error(ErrNodeDown).WithCode(Code::kUnavailable);
    call();
  });
  return std::shared_ptr<Client>(new Client(url, down, gated));
}

Client::Client(std::string url, std::shared_ptr<std::atomic<bool>> down, const rpc::Channel& gated)
    : SessionServiceClient(gated),
      WorkspaceServiceClient(gated),
      StatsServiceClient(gated),
      AgentServiceClient(gated),
      RunServiceClient(gated),
      url_(std::move(url)),
      down_(std::move(down)),
      events_(rpc::Channel(url_)) {}

api::HandshakeResponse Client::Handshake(const Context& ctx) {
  api::HandshakeRequest request;
  request.set_client_protocol(api::PROTOCOL_VERSION_V0);
  request.set_client_version("orvaned-hub");
  return events_.Handshake(ctx, request);
}

void Client::Handoff(const Context& ctx, const std::string& binary_path) {
  api::HandoffRequest request;
  request.set_binary_path(binary_path);
  events_.Handoff(ctx, request);
}

}  // namespace orvane::node
