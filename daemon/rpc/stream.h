// Where a server-streaming method puts its messages. For one thread at a time, until the method returns.
#pragma once

#include <functional>

#include "http/connection.h"

namespace orvane::rpc {

template <class T>
class Stream {
 public:
  virtual ~Stream() = default;

  // Waits while the receiver is behind. Throws when it takes no more, and that ends the call.
  virtual void Send(const T& message) = 0;

  // Never waits, and never throws: sends `message` when the caller's connection takes it at once, for a thread other
  // than the method's while the method waits for something else. After kNothing it is for Send; after kPart the rest
  // of it is owed, and goes out with the next Send or Flush.
  virtual http::Sent TrySend(const T& /*message*/) { return http::Sent::kNothing; }
  // Sends what TrySend left, waiting as Send does.
  virtual void Flush() {}

  // What the method holds at the moment for the messages that it has yet to send (what it has read or decoded for
  // them), beside the one that Send holds while it sends: counted with what the stream holds for its reader, so that a
  // reader far behind is dropped before its method makes such copies. Throws, as Send does, when the stream is over.
  virtual void Holding(size_t /*bytes*/) {}
};

// A stream that hands each message to a function: how a caller receives them.
//   rpc::StreamTo<api::OutputChunk> output([&](const api::OutputChunk& chunk) { ... });
//   sessions.AttachSession(ctx, request, output);
template <class T>
class StreamTo final : public Stream<T> {
 public:
  explicit StreamTo(std::function<void(const T&)> receive) : receive_(std::move(receive)) {}
  void Send(const T& message) override { receive_(message); }

 private:
  std::function<void(const T&)> receive_;
};

}  // namespace orvane::rpc
