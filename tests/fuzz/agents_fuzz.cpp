// Nothing that an agent writes may make an adapter throw or crash, and what comes out of it must be valid UTF-8.
#include <cstdlib>

#include "agents/antigravity/wire.h"
#include "agents/digest/render.h"
#include "agents/reply_only.h"

using namespace orvane;
using namespace orvane::agents;

static void requireText(std::string_view text) {
  if (!ValidUtf8(text)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const Agent* agent : All()) {
    for (const UsageDelta& delta : agent->ParseUsageLine(input)) requireText(delta.model);
    for (const CommandEvent& event : agent->ParseCommandEvents(input)) requireText(event.command);
    agent->ParseToolEvents(input);
    if (const auto* parser = agent->As<ActivityParser>()) requireText(Join(parser->Activity(input), ""));
    if (const auto* headless = agent->As<HeadlessAgent>()) requireText(headless->ParseHeadless(input).structured);
    requireText(ExtractReplyOnlyResult(agent->Bin(), input).json);
  }
  requireText(WireMessage(input).Text({1, 2}));

  Conversation conversation;
  conversation.AddUser(input);
  conversation.AddAssistant(input);
  conversation.AddTool("edit", ParseToolArgs(input));
  for (const size_t budget : {size_t{800}, kDigestBudgetRunes}) requireText(RenderDigest(conversation, {}, budget));
  return 0;
}
