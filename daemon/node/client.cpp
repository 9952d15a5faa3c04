/*
 * Calls a node at a loopback address over two channels. The service clients pass a gate that lists
 * each call while it runs, so that marking the node down can cancel those calls and refuse new
 * ones, and a call that takes too long can be noticed. Handshake and handoff use the plain channel
 * past the gate, and so are still sent to a node marked down.
 */
#include "node/client.h"

#include "base/net.h"
#include "base/url.h"

namespace orvane::node {
namespace {

std::string checkedUrl(std::string_view text) try {
  const Url url = Url::Parse(text);
  if (url.scheme != "http" || url.Authority().empty()) throw Error("want http://host:port");
  // Of the spellings of localhost only the lower-case one passes.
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
  const auto link = std::make_shared<Link>();
  // The gate shares ownership of the link, so the list of calls lives as long as the channel may
  // use it.
  const rpc::Channel gated(url,
                           [link](const Context& ctx, bool stream, const std::function<void(const Context&)>& call) {
                             link->Run(ctx, stream, call);
                           });
  return std::shared_ptr<Client>(new Client(url, link, gated));
}

// The call is listed before the mark is read, and the mark set before the list is ended, so that no call slips past.
void Client::Link::Run(const Context& ctx, bool stream, const std::function<void(const Context&)>& call) {
  CancelScope scope(ctx);
  const auto self = [&] {
    const auto listed = calls.Lock();
    listed->emplace_front(&scope, MonotonicNow(), stream);
    return listed->begin();
  }();
  // Declared after the scope and so run before its end: the list never points to a scope that is
  // gone.
  const Cleanup unlist = [&] { calls.Lock()->erase(self); };
  const auto refused = [&] { return Error(ErrNodeDown).WithCode(Code::kUnavailable); };
  if (down) throw refused().WithSentinel(ErrDial);  // it never left, as a call whose dial failed
  try {
    call(scope);
  } catch (...) {
    // Only a call that was ended by the mark is reported as node down; if the caller's own context
    // is done, the original error goes on.
    if (self->ended && !ctx.Done()) throw refused();
    throw;
  }
}

bool Client::SetDown(bool down) {
  // The exchange returns the old mark, so setting the same state twice reports a change once.
  const bool changed = link_->down.exchange(down) != down;
  if (down) {
    for (const auto calls = link_->calls.Lock(); auto& call : *calls) {
      call.ended = true;
      call.scope->Cancel();
    }
  }
  return changed;
}

bool Client::Stalled(Duration limit) const {
  const Instant since = MonotonicNow() - limit;
  for (const auto calls = link_->calls.Lock(); const auto& call : *calls) {
    // Streams may stay open long and are passed over. With a limit of 10 seconds at time 100, a
    // call from 85 counts as stalled, one from 95 does not.
    if (!call.stream && call.since < since) return true;
  }
  return false;
}

Client::Client(std::string url, std::shared_ptr<Link> link, const rpc::Channel& gated)
    : SessionServiceClient(gated),
      WorkspaceServiceClient(gated),
      StatsServiceClient(gated),
      AgentServiceClient(gated),
      RunServiceClient(gated),
      url_(std::move(url)),
      link_(std::move(link)),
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
