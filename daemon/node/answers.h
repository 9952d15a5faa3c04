// What the local node's handlers share: finding a window, and the API codes of the window engine's errors.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "session/manager.h"

namespace orvane::node {

// Throws NotFound.
session::SessPtr FindWindow(session::Manager& manager, const std::string& id);

// An error that has no code and is no known condition is Internal.
Error WithApiCode(const Error& error);

// Runs a handler's body; what it throws gets its code.
template <class Body>
auto Answering(Body body) try {
  return body();
} catch (const std::exception&) {
  throw WithApiCode(Error::Current());
}

google::protobuf::Timestamp ToTimestamp(Time t);

}  // namespace orvane::node
