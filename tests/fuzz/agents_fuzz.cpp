// Nothing that an agent writes may make an adapter throw or crash, and what comes out of it must be valid UTF-8. The
// input is also each agent's transcript, read for the history index and for a digest.
#include <cstdlib>

#include "agents/antigravity/wire.h"
#include "agents/digest/render.h"
#include "agents/history.h"
#include "agents/reply_only.h"
#include "base/files.h"

using namespace orvane;
using namespace orvane::agents;

static void requireText(std::string_view text) {
  if (!ValidUtf8(text)) std::abort();
}

// A folder for the whole run, removed at its end.
struct Scratch {
  Path dir = MakeTempDir("orvane-fuzz-agents-");
  ~Scratch() { TryRemoveAll(dir); }
};

static const Path& transcriptPath() {
  static const Scratch scratch;
  static const Path path = scratch.dir / "rollout-2026-01-02T03-04-05-0b5ad4c2-7f3e-4a51-9d2c-6e8f1a2b3c4d.jsonl";
  return path;
}

static void readTranscript(const Agent& agent, std::string_view input) {
  WriteFile(transcriptPath(), std::string(input) + "\n");
  const uint64_t size = input.size() + 1;
  if (const auto* history = agent.As<HistoryReader>()) {
    const auto check = [](const HistoryMessage& message) {
      requireText(message.session_id);
      requireText(message.cwd);
      requireText(message.text);
    };
    if (history->ReadHistory(transcriptPath(), 0, check) > size) std::abort();
  }
  if (const auto* digest = agent.As<DigestReader>()) {
    Conversation conversation;
    if (digest->ReadDigest(transcriptPath(), 0, conversation) > size) std::abort();
    requireText(RenderDigest(conversation, {}, kDigestBudgetRunes));
  }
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
    readTranscript(*agent, input);
  }
  requireText(WireMessage(input).Text({1, 2}));

  Conversation conversation;
  conversation.AddUser(input);
  conversation.AddAssistant(input);
  conversation.AddTool("edit", ParseToolArgs(input));
  for (const size_t budget : {size_t{800}, kDigestBudgetRunes}) requireText(RenderDigest(conversation, {}, budget));
  return 0;
}
