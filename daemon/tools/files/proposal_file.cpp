/*
 * Checks and normalises what a window proposes, then maps it to API values. SanitizeProposal picks
 * the checks: a simple proposal has its fields cleaned and tested, one with a spec has the spec's
 * size tested, and an edit or deletion must also name its automation. It belongs before Fill,
 * because the conversions reject nothing: an unknown mode or change kind falls to a default there.
 */
#include "tools/files/proposal_file.h"

#include "flow/spec.h"
#include "tools/files/request_folder.h"

namespace orvane::tools {
namespace {

constexpr uint32_t kMinutesPerDay = 24 * 60, kAllWeekdays = 0b111'1111;

// Changes the proposal as it goes, so one that is refused may already be partly normalised.
bool sanitizeSimple(ProposalFile& proposal) {
  proposal.name = Trimmed(proposal.name);
  proposal.prompt = Trimmed(proposal.prompt);
  if (Try([&] { proposal.mode = NormalizeMode(proposal.mode); })) return false;
  // An unknown zone is dropped, not refused, so a misspelt one does not cost the window its
  // proposal.
  if (!KnownZone(proposal.schedule.tz)) proposal.schedule.tz.clear();
  // The name is limited in characters and the prompt in bytes, both after trimming.
  return !proposal.name.empty() && RuneCount(proposal.name) <= kMaxNameRunes && !proposal.prompt.empty() &&
         proposal.prompt.size() <= kMaxPromptBytes && proposal.schedule.Valid();
}

}  // namespace

std::string NormalizeMode(std::string_view text) {
  // Underscores, case and outer spaces are forgiven: " Changes_Code " becomes "changes-code", and
  // "READONLY" becomes "read-only". "changes code" still throws, as an inner space is kept.
  std::string mode = ToLower(Trim(ReplaceAll(text, "_", "-")));
  if (IsOneOf(mode, {"", "readonly", "read-only"})) return "read-only";
  if (mode != "changes-code") throw Error("mode {}: want read-only or changes-code", Quote(text));
  return mode;
}

api::AutomationMode ModeProto(std::string_view mode) {
  // Anything but the exact normalised spelling gives read-only, so an odd value cannot grant the
  // right to change code.
  return mode == "changes-code" ? api::AUTOMATION_MODE_CHANGES_CODE : api::AUTOMATION_MODE_READ_ONLY;
}

bool KnownZone(std::string_view name) {
  return !IsOneOf(name, {"", "Local"}) && !Try([&] { TimeZone::Load(name); });
}

bool ScheduleSpec::Valid() const {
  if (kind == "daily") return minute_of_day < kMinutesPerDay;
  // The weekdays are a bit mask from 1 to 127. Monday and Wednesday are bits 1 and 3, which makes
  // 2 + 8 = 10; 0 would name no day at all. The last valid minute is 1439, or 23:59.
  if (kind == "weekly") return minute_of_day < kMinutesPerDay && weekdays >= 1 && weekdays <= kAllWeekdays;
  // From 1 hour to 366 * 24 = 8784 hours. An unknown kind fails here too.
  return kind == "interval" && every_hours >= 1 && every_hours <= kMaxEveryHours;
}

// Copies all the numbers whatever the kind, and leaves the kind unset when it is not one of the
// three. Valid is the place that refuses such a schedule.
api::Schedule ScheduleSpec::Proto() const {
  api::Schedule schedule;
  if (kind == "daily") schedule.set_kind(api::SCHEDULE_KIND_DAILY);
  if (kind == "weekly") schedule.set_kind(api::SCHEDULE_KIND_WEEKLY);
  if (kind == "interval") schedule.set_kind(api::SCHEDULE_KIND_INTERVAL);
  schedule.set_minute_of_day(minute_of_day);
  schedule.set_weekdays(weekdays);
  schedule.set_every_hours(every_hours);
  schedule.set_tz(tz);
  return schedule;
}

void ScheduleSpec::Fields(json::Fields& field) {
  field("kind", kind);
  field("minute_of_day", minute_of_day, json::kOmitEmpty);
  field("weekdays", weekdays, json::kOmitEmpty);
  field("every_hours", every_hours, json::kOmitEmpty);
  field("tz", tz, json::kOmitEmpty);
}

void ProposalFile::Fields(json::Fields& field) {
  field("id", id);
  field("name", name);
  field("prompt", prompt);
  field("agent", agent);
  field("schedule", schedule);
  field("mode", mode);
  field("created_at_ms", created_at_ms);
  field("kind", kind, json::kOmitEmpty);
  field("automation_id", automation_id, json::kOmitEmpty);
  field("spec", spec, json::kOmitEmpty);
  field("base_revision", base_revision, json::kOmitEmpty);
}

// Whatever is not a deletion or an update counts as a creation. SanitizeProposal refuses other
// non-empty kinds beforehand.
api::ChangeKind ProposalFile::changeKind() const {
  if (kind == "delete") return api::CHANGE_KIND_DELETE;
  return kind == "update" ? api::CHANGE_KIND_UPDATE : api::CHANGE_KIND_CREATE;
}

api::Automation ProposalFile::automation(const std::string& workspace_id) const {
  api::Automation automation;
  automation.set_workspace_id(workspace_id);
  automation.set_name(name);
  automation.set_agent(agent);
  automation.set_prompt(prompt);
  *automation.mutable_schedule() = schedule.Proto();
  automation.set_mode(ModeProto(mode));
  return automation;
}

bool SanitizeProposal(ProposalFile& proposal) {
  if (proposal.simple()) return sanitizeSimple(proposal);
  const bool spec_fits = proposal.spec.size() <= flow::kMaxSpecBytes;
  if (proposal.kind.empty()) return spec_fits;
  if (!ValidRequestID(proposal.automation_id)) return false;
  // A deletion passes whatever its spec holds, while an update needs one that is not blank and
  // fits the limit.
  return proposal.kind == "delete" || (proposal.kind == "update" && !IsBlank(proposal.spec) && spec_fits);
}

}  // namespace orvane::tools
