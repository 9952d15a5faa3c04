/*
 * Gives the handlers their common answers: a window or a coded error for an id, an API code for an
 * error of the window engine, and a protobuf timestamp for a time.
 */
#include "node/answers.h"

namespace orvane::node {

session::SessPtr FindWindow(session::Manager& manager, const std::string& id) {
  if (id.empty()) throw Error(Code::kInvalidArgument, "session_id is required");
  if (session::SessPtr window = manager.windows().Get(id)) return window;
  throw Error(Code::kNotFound, "session {} not found", id);
}

Error WithApiCode(const Error& error) {
  static constexpr std::pair<const Sentinel*, Code> kCodes[] = {
      {&session::ErrSessionNotFound, Code::kNotFound},
      {&session::ErrWorkspaceNotFound, Code::kNotFound},
      {&session::ErrInvalidOffset, Code::kInvalidArgument},
      {&session::ErrInvalidSearch, Code::kInvalidArgument},
      {&session::ErrEmptyName, Code::kInvalidArgument},
      {&session::ErrChatUnsupported, Code::kInvalidArgument},
      {&session::ErrChatView, Code::kFailedPrecondition},
      {&session::ErrDefaultWorkspace, Code::kFailedPrecondition},
      {&session::ErrSubscriberDropped, Code::kResourceExhausted},
      {&session::ErrHandoffInProgress, Code::kUnavailable},
      {&ErrProgramNotFound, Code::kFailedPrecondition},  // the program that the request names is not installed
  };
  // The table comes before any code that the error already carries, and the first match wins.
  for (const auto& [sentinel, code] : kCodes) {
    if (error.Is(*sentinel)) return error.WithCode(code);
  }
  return error.WithCode(error.code().value_or(Code::kInternal));
}

google::protobuf::Timestamp ToTimestamp(Time t) {
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(UnixSeconds(t));
  // The nanoseconds are what the whole seconds leave over: 1.5 seconds gives 1 and 500,000,000.
  // Protobuf wants them from 0 to 999,999,999, so the seconds must be rounded down.
  stamp.set_nanos(static_cast<int32_t>(UnixNs(t) - stamp.seconds() * 1'000'000'000));
  return stamp;
}

}  // namespace orvane::node
