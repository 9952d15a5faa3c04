// For the generated stubs: turns one method of a service into an HTTP handler that speaks Connect, gRPC and gRPC-Web.
#pragma once

#include "rpc/service.h"

namespace orvane::rpc {

// One call, as the method sees it. Used on the call's thread.
class ServerCall {
 public:
  virtual void Receive(Message& request) = 0;
  virtual void Send(const Message& response) = 0;
  // As Stream's.
  virtual http::Sent TrySend(const Message& response) = 0;
  virtual void Flush() = 0;
  virtual void Holding(size_t bytes) = 0;

 protected:
  ~ServerCall() = default;
};

// A streaming method's messages, through its call.
template <class T>
class CallStream final : public Stream<T> {
 public:
  explicit CallStream(ServerCall& call) : call_(call) {}
  void Send(const T& message) override { call_.Send(message); }
  http::Sent TrySend(const T& message) override { return call_.TrySend(message); }
  void Flush() override { call_.Flush(); }
  void Holding(size_t bytes) override { call_.Holding(bytes); }

 private:
  ServerCall& call_;
};

struct Procedure {
  bool streams = false;
  std::function<void(const Context&, ServerCall&)> run;
};

http::Handler Serve(Procedure procedure);

template <class Service, class Request, class Response>
http::Handler Serve(Service& service, Response (Service::*method)(const Context&, const Request&)) {
  return Serve({.run = [&service, method](const Context& ctx, ServerCall& call) {
    Request request;
    call.Receive(request);
    call.Send((service.*method)(ctx, request));
  }});
}

template <class Service, class Request, class Response>
http::Handler Serve(Service& service, void (Service::*method)(const Context&, const Request&, Stream<Response>&)) {
  return Serve({.streams = true, .run = [&service, method](const Context& ctx, ServerCall& call) {
                  Request request;
                  call.Receive(request);
                  CallStream<Response> stream(call);
                  (service.*method)(ctx, request, stream);
                }});
}

}  // namespace orvane::rpc
