// The tools' calls to the hub's API. One for each operation.
#pragma once

#include "rpc/channel.h"
#include "tools/context.h"

namespace orvane::tools {

inline constexpr Duration kHubCallLimit = 5s;

class HubClient {
 public:
  explicit HubClient(const AutomationCtx& tool) : url_(tool.hub_url), channel_(url_) {}

  // hub.Call(ctx, &rpc::TeamServiceClient::GetEmployee, request). Its error is worded for the user, and keeps its code.
  auto Call(const Context& ctx, auto method, const auto& request) const try {
    return CallPlainly(ctx, method, request);
  } catch (const Error& error) {
    throw hubErr(error);
  }

  // The same, with the error as it came.
  template <class Client, class Request, class Response>
  Response CallPlainly(const Context& ctx, Response (Client::*method)(const Context&, const Request&),
                       const Request& request) const {
    Client client(channel_);
    return (client.*method)(ctx.WithTimeout(kHubCallLimit), request);
  }

  // The Space whose folder holds the working directory; of several, the innermost.
  std::string Space(const Context& ctx) const;

 private:
  Error hubErr(const Error& error) const;

  const std::string url_;
  const rpc::Channel channel_;
};

}  // namespace orvane::tools
