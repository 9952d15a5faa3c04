// API messages written as text, for tests of automations at any level.
#pragma once

#include "automations/model.h"

namespace orvane::automations {

void ParseTextInto(const std::string& text, google::protobuf::Message& message);

// Becomes whichever message is wanted: service.CancelRun(ctx, TextProto("id: '{}'", id)). Without arguments braces are
// plain.
class TextProto {
 public:
  explicit TextProto(std::string text) : text_(std::move(text)) {}
  template <class First, class... Rest>
  TextProto(fmt::format_string<const First&, const Rest&...> format, const First& first, const Rest&... rest)
      : text_(fmt::format(format, first, rest...)) {}

  template <std::derived_from<google::protobuf::Message> Message>
  operator Message() const {
    Message message;
    ParseTextInto(text_, message);
    return message;
  }

 private:
  std::string text_;
};

// "FAILED: timeout", "QUEUED: agent slots 2/2", "RUNNING": the state, with the reason or what it waits for.
std::string Standing(const api::Run& run);

// "<path> <state>[: <error>]" of each of its steps.
Strings StepStandings(const api::Run& run);

}  // namespace orvane::automations
