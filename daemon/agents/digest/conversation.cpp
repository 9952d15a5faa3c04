/*
 * Collects the turns of a conversation, cleaned and capped, together with the latest summary and
 * the edited files. Each turn goes in through `add`, which bounds their number. Streamed pieces
 * gather in `pending_` until Flush hands them to AddUser or AddAssistant as one message. `cwd`
 * should be set before tools are added, since paths are made relative to it at that moment.
 */
#include "agents/digest/conversation.h"

#include <utility>

#include "agents/digest/text.h"

namespace orvane::agents {
namespace {

constexpr size_t kMessageRunes = 6000, kSummaryRunes = 24'000, kReportRunes = 1500;
constexpr size_t kMaxPendingBytes = 24'000;
// Trimming goes well below the limit, so that it is rare: turn 20,001 cuts the list to the newest
// 15,000, and the next cut is 5,001 turns away.
constexpr size_t kMaxTurns = 20'000, kTurnsAfterTrim = 15'000;

using enum Turn::Role;

std::string messageText(std::string_view text) { return CapMiddle(CleanText(text), kMessageRunes); }

}  // namespace

void Conversation::AddUser(std::string text) {
  for (const std::string& message : TakeAgentMessages(text)) {
    const std::string report = CapMiddle(UserText(message), kReportRunes);
    if (!report.empty()) add({kReport, "[agent report] " + report});
  }
  text = CapMiddle(UserText(text), kMessageRunes);
  // Drops a message that repeats the turn just before it. After any other turn in between, the
  // same text is added again.
  const bool repeated = !turns_.empty() && turns_.back().role == kUser && turns_.back().text == text;
  if (!text.empty() && !repeated) add({kUser, std::move(text)});
}

void Conversation::AddAssistant(std::string_view text) {
  if (std::string message = messageText(text); !message.empty()) add({kAssistant, std::move(message)});
}

void Conversation::AddTool(std::string_view name, const ToolArgs& args) {
  const std::string tool = FirstNonEmpty({Trim(name), "tool"}), argument = args.Short(cwd);
  add({kTool, argument.empty() ? tool : fmt::format("{}({})", tool, argument), tool});
  for (const std::string& edited : args.EditedFiles(tool)) {
    const std::string file = RelTo(cwd, Trimmed(edited));
    // The set finds duplicates, while the list keeps the order in which files were first edited.
    if (!file.empty() && known_files_.insert(file).second) files_.push_back(file);
  }
}

void Conversation::SetSummary(std::string_view text) {
  const std::string summary = CleanText(text);
  if (summary.empty()) return;
  // Text still being streamed was said before the compaction, so it must come before the mark.
  Flush();
  summary_ = CapMiddle(summary, kSummaryRunes);
  add({kCompact});
}

void Conversation::AddReply(const Content& content, std::string_view tool_call_type) {
  for (const ContentBlock& block : content.blocks) {
    if (block.type == "text") AddAssistant(block.text);
    if (block.type == tool_call_type) AddTool(block.name, ParseToolArgs(block.input.text));
  }
}

void Conversation::Chunk(Turn::Role role, std::string_view text) {
  if (role != pending_.role) Flush();
  pending_.role = role;
  // The size is tested before the piece is added, so the last one may overshoot: 23,900 bytes take
  // a piece of 500, and later pieces are dropped.
  if (pending_.text.size() < kMaxPendingBytes) pending_.text += text;
}

void Conversation::Flush() {
  std::string text = std::exchange(pending_.text, {});
  pending_.role == kUser ? AddUser(std::move(text)) : AddAssistant(text);
}

std::vector<Turn> Conversation::Snapshot() const {
  std::vector<Turn> turns = turns_;
  // Works on a copy and leaves `pending_` alone, so the message can go on growing after the
  // snapshot.
  if (std::string text = messageText(pending_.text); !text.empty()) turns.push_back({pending_.role, std::move(text)});
  return turns;
}

void Conversation::add(Turn turn) {
  turns_.push_back(std::move(turn));
  if (turns_.size() > kMaxTurns) turns_.erase(turns_.begin(), turns_.end() - kTurnsAfterTrim);
}

}  // namespace orvane::agents
