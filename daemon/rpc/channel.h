// The way to one server, for the generated clients: the Connect protocol with binary messages. Thread-safe; copies
// share their connections.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/client.h"
#include "rpc/message.h"
#include "rpc/stream.h"

namespace orvane::rpc {

// Runs around every call, a whole stream included, with the caller's context and whether it is a stream. It may refuse
// it, give it a context of its own that ends sooner, or catch and reword what `call` throws.
using Interceptor =
    std::function<void(const Context& ctx, bool stream, const std::function<void(const Context&)>& call)>;

// A call throws the server's error with its code; Canceled or DeadlineExceeded when its context ends; Unavailable when
// the server cannot be reached or the connection breaks; and, unchanged, whatever its stream's Send throws.
class Channel {
 public:
  explicit Channel(std::string_view base_url, Interceptor interceptor = {}, http::Client client = http::Client());

  template <class Response>
  Response Call(const Context& ctx, std::string_view procedure, const Message& request) const {
    Response response;
    intercept(ctx, false, [&](const Context& ctx) { unary(ctx, procedure, request, response); });
    return response;
  }

  template <class Response>
  void CallStream(const Context& ctx, std::string_view procedure, const Message& request, Stream<Response>& out) const {
    Response response;
    intercept(ctx, true,
              [&](const Context& ctx) { stream(ctx, procedure, request, response, [&] { out.Send(response); }); });
  }

  // For a caller that knows the messages only by their descriptors. `received` is called with each message of the
  // stream in `response`.
  void Call(const Context& ctx, std::string_view procedure, const Message& request, Message& response) const {
    intercept(ctx, false, [&](const Context& ctx) { unary(ctx, procedure, request, response); });
  }
  void CallStream(const Context& ctx, std::string_view procedure, const Message& request, Message& response,
                  const std::function<void()>& received) const {
    intercept(ctx, true, [&](const Context& ctx) { stream(ctx, procedure, request, response, received); });
  }

  // For a server known to have gone: see http::Client::CloseIdleConnections.
  void CloseIdleConnections() const { client_.CloseIdleConnections(); }

 private:
  void intercept(const Context& ctx, bool stream, const std::function<void(const Context&)>& call) const {
    interceptor_ ? interceptor_(ctx, stream, call) : call(ctx);
  }
  void unary(const Context& ctx, std::string_view procedure, const Message& request, Message& response) const;
  void stream(const Context& ctx, std::string_view procedure, const Message& request, Message& response,
              const std::function<void()>& received) const;
  http::Response post(const Context& ctx, std::string_view procedure, bool streaming, std::string_view body) const;

  struct Prepared;  // each procedure's request, made at its first call

  std::string base_url_;
  Interceptor interceptor_;
  http::Client client_;
  std::shared_ptr<Prepared> prepared_;
};

}  // namespace orvane::rpc
