// What the generated stubs, "korvel/v0/<file>.rpc.h", are made of. For each service, say SessionService, they declare:
//
//   class SessionService         the interface; a method that is not overridden throws Unimplemented
//     api::SendInputResponse SendInput(const Context&, const api::SendInputRequest&);
//     void AttachSession(const Context&, const api::AttachSessionRequest&, Stream<api::OutputChunk>&);
//   class SessionServiceClient   the same interface, implemented by calls over a Channel
//   MountSessionService(router, service)   serves `service`, which must outlive the server
//
// A client derives from its interface virtually, so one class can put several clients behind an interface that joins
// several services. Methods are called on many threads at once. They fail by throwing Error; one without a code
// reaches the caller as Unknown. Their context ends when the caller leaves or its deadline passes and, for a stream,
// when the server begins to stop.
#pragma once

#include <functional>
#include <string>

#include "api/api.h"
#include "http/handler.h"
#include "rpc/channel.h"
#include "rpc/stream.h"

namespace orvane::rpc {

struct Caller {
  std::string peer;
  std::string user_agent;
};

// Who made the call that this thread is serving; empty on any other thread.
Caller CurrentCaller();

[[noreturn]] void ThrowUnimplemented(std::string_view method);

}  // namespace orvane::rpc
