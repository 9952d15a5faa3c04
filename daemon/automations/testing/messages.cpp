/*
 * Converts between API messages and short text, so that tests can write requests and compare
 * outcomes as plain strings.
 */
#include "automations/testing/messages.h"

#include <google/protobuf/text_format.h>

namespace orvane::automations {
namespace {

std::string standing(api::RunState state, const std::string& why) {
  return fmt::format("{}{}{}", TrimPrefix(EnumText(state), "RUN_STATE_"), why.empty() ? "" : ": ", why);
}

}  // namespace

void ParseTextInto(const std::string& text, google::protobuf::Message& message) {
  // Text that does not parse throws with the message type and the text itself, which points at the
  // faulty literal in a test.
  if (!google::protobuf::TextFormat::ParseFromString(text, &message))
    throw Error("not a {}: {}", message.GetTypeName(), text);
}

// The reason and the waiting text are joined as they are, so either one alone follows the colon.
std::string Standing(const api::Run& run) { return standing(run.state(), run.reason() + run.waiting()); }

Strings StepStandings(const api::Run& run) {
  Strings all;
  for (const api::StepRun& step : run.steps()) all.push_back(step.path() + " " + standing(step.state(), step.error()));
  return all;
}

}  // namespace orvane::automations
