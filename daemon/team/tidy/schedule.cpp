#include "team/tidy/schedule.h"

#include "agents/headless/arguments.h"
#include "base/crypto.h"

namespace orvane::team {
namespace {

constexpr std::chrono::seconds kTidyJitterMax = 15min;

struct TimeOfDay {
  int hour, minute;
};

TimeOfDay parseDailyAt(std::string_view daily_at) {
  const std::string text = FirstNonEmpty({Trim(daily_at), "03:00"});
  if (text.size() != 5 || text[2] != ':') throw Error("daily_at {}: expected HH:MM (24-hour)", Quote(daily_at));
  const TimeOfDay at{ParseInt<int>(text.substr(0, 2)).value_or(-1), ParseInt<int>(text.substr(3)).value_or(-1)};
  if (at.hour < 0 || at.hour > 23 || at.minute < 0 || at.minute > 59) {
    throw Error("daily_at {}: expected HH:MM (00:00..23:59)", Quote(daily_at));
  }
  return at;
}

}  // namespace

void ValidateTidyConfig(const api::MemoryTidyConfig& config) {
  parseDailyAt(config.daily_at());
  if (!IsBlank(config.model()) && !agents::IsModelName(Trim(config.model()))) {
    throw Error("tidy model {}: invalid model name", Quote(config.model()));
  }
}

Duration TidyJitter(std::string_view employee_id, Time slot, const TimeZone& zone) {
  const uint64_t hash = Fnv1a64(fmt::format("{}|{}", employee_id, zone.Format("%Y-%m-%d", slot)));
  return std::chrono::seconds(hash % kTidyJitterMax.count());
}

std::optional<TidySlot> TidyDue(const TidyRecord& record, Time now, const TimeZone& zone) {
  TimeOfDay at;
  if (Try([&] { at = parseDailyAt(record.daily_at); })) return std::nullopt;
  const CivilTime today = zone.Civil(now);
  for (const int day : {today.day, today.day - 1}) {
    // By the offset before a clock change: a repeated time is its first occurrence, a skipped one comes an hour late.
    const Time slot = zone.At({today.year, today.month, day, at.hour, at.minute});
    const Time fire_at = slot + TidyJitter(record.employee_id, slot, zone);
    if (fire_at > now) continue;
    if (UnixMs(slot) <= record.last_scheduled_ms) break;
    return TidySlot{slot, now - fire_at > kTidyCatchupWindow};
  }
  return std::nullopt;
}

}  // namespace orvane::team
