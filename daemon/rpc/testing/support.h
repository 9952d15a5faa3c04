// For tests that speak the API.
#pragma once

#include <vector>

#include "base/sync.h"
#include "rpc/message.h"
#include "rpc/stream.h"

namespace orvane::rpc {

// Proto<api::KillSessionRequest>(R"({"sessionId": "a"})")
template <class T>
T Proto(std::string_view json) {
  T message;
  FromJson(json, message, UnknownFields::kRefuse);
  return message;
}

// A stream that keeps what it is sent. Thread-safe.
template <class T>
class Recorded final : public Stream<T> {
 public:
  void Send(const T& message) override { messages_.Lock()->push_back(message); }
  std::vector<T> messages() const { return messages_.Copy(); }

 private:
  Guarded<std::vector<T>> messages_;
};

}  // namespace orvane::rpc
