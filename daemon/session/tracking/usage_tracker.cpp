#include "session/tracking/usage_tracker.h"

#include "base/files.h"
#include "base/log.h"

namespace orvane::session {
namespace {

// A transcript may hold any number.
void add(int64_t& sum, int64_t more) {
  if (__builtin_add_overflow(sum, more, &sum)) sum = more > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

void UsageTracker::Tick(const Context& ctx, const Counted& counted, const Whose& whose, const Unrecorded& unrecorded) {
  const auto sums = sums_.Lock();
  bool changed = false;
  const Cleanup publish = [&] {
    if (changed) *published_.Lock() = sums->Total();
  };
  // A transcript that got shorter is another one, which all belongs to this window; so is one that is shorter than
  // where the window's share began when it is first read, having been replaced before.
  if (!looked_) {
    looked_ = true;
    if (const std::optional<FileInfo> file = Stat(reader_.path());
        share_.from > 0 && file && file->size < share_.from) {
      share_.from = 0;
    }
  }
  // What the window was served while it compacted is counted once the lines read with the compaction's mark are, and
  // if the read fails too: an answer among them that the transcript holds as well is then counted under the
  // transcript's key, as it is when the transcript is read again from its start, and the statistics know it by one.
  std::vector<agents::UsageDelta> served;
  const Cleanup count_served = [&] {
    log::TryOrDebug(
        [&] {
          for (const agents::UsageDelta& answer : served) {
            if (sums->Count(answer, false)) counted(answer);
          }
        },
        "usage: ответы сжатия не сосчитаны");
  };
  const auto reset = [&] {
    served.clear();
    *sums = {};
    share_.from = 0;
    share_.until = UINT64_MAX;
    changed = true;
  };
  reader_.Next(ctx, reset, [&](std::string_view line) {
    const bool others = reader_.offset() <= share_.from || reader_.offset() > share_.until;  // where the line ends
    for (const agents::UsageDelta& delta : agent_.ParseUsageLine(line)) {
      const bool stamped = delta.ts != Time{};
      const std::optional<bool> ours = whose ? whose(delta) : std::nullopt;
      const bool outside = others || (stamped && (delta.ts < share_.since || delta.ts >= share_.before));
      if (delta.compaction) {
        if (outside || !unrecorded || !sums->IsNew(delta)) continue;
        std::ranges::move(unrecorded(delta), std::back_inserter(served));
      } else if (sums->Count(delta, ours ? !*ours : outside)) {
        counted(delta);
      }
      changed = true;
    }
  });
}

// False for a response that has been counted already, or cannot be, or that another window's agent was given.
bool UsageTracker::Sums::Count(const agents::UsageDelta& delta, bool others) {
  if (delta.context > 0) context = delta.context;
  if (delta.key.empty() || !seen.insert(std::hash<std::string>{}(delta.key)).second || others) return false;
  // A compaction's call that the transcript records after all was counted from what the window was served.
  if (!delta.answer_id.empty() && !answers.insert(std::hash<std::string>{}(delta.answer_id)).second) return false;

  agents::ModelUsage& model = models.try_emplace(delta.model, agents::ModelUsage{delta.model}).first->second;
  add(model.input, delta.input);
  add(model.output, delta.output);
  add(model.cache_read, delta.cache_read);
  add(model.cache_write, delta.cache_write);
  add(model.messages, delta.messages);
  last_request = std::max(last_request, delta.ts);
  if (delta.cache_write_5m > 0) cache_ttl = 5min;
  if (delta.cache_write_1h > 0) cache_ttl = 1h;
  return true;
}

agents::Usage UsageTracker::Sums::Total() const {
  agents::Usage usage{.context = context, .updated_at = Now()};
  for (const auto& [name, model] : models) usage.models.push_back(model);
  if (last_request != Time{} && cache_ttl > 0s) {
    usage.cache_expires_at = FromUnixMs(UnixMs(last_request) + Milliseconds(cache_ttl));
  }
  return usage;
}

}  // namespace orvane::session
