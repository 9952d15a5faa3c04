/*
 * Checks the arguments of a history request, sends it through AskHistory and turns the messages
 * that come back into one line of text each.
 */
#include "tools/teammates/history.h"

#include "tools/teammates/route.h"

namespace orvane::tools {
namespace {

// A time of 0 or less counts as not recorded, rather than as a date in 1970.
std::string formatHistoryTime(int64_t ms) {
  return ms > 0 ? TimeZone::Local().Format("%Y-%m-%d %H:%M", FromUnixMs(ms)) : "unknown time";
}

// Takes hits and lines alike: both must unpack into offset, time, role and text, in this order.
// The offset is shown so that a hit can be passed on as the "around" of a read.
std::string formatHistory(const auto& messages, std::string_view when_none) {
  Strings lines;
  for (const auto& [offset, at_ms, role, text] : messages) {
    lines.push_back(fmt::format("[{} · offset {}] {}: {}", formatHistoryTime(at_ms), offset, role, text));
  }
  return FirstNonEmpty({Join(lines, "\n"), when_none});
}

}  // namespace

std::string SearchMyHistory(const Context& ctx, const AutomationCtx& tool, std::string_view query, uint32_t limit) {
  if (IsBlank(query)) throw Error("query is required");
  const TeamRequestFile request{.kind = "search", .query = Trimmed(query), .limit = limit};
  return formatHistory(AskHistory(ctx, tool, request).hits, "No matching history found.");
}

std::string ReadMyHistory(const Context& ctx, const AutomationCtx& tool, int64_t around, uint32_t before,
                          uint32_t after) {
  if (around < 0) throw Error("around must be non-negative");
  const TeamRequestFile request{.kind = "read", .around_offset = around, .before = before, .after = after};
  return formatHistory(AskHistory(ctx, tool, request).lines, "No history lines found around this offset.");
}

}  // namespace orvane::tools
