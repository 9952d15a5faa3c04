#include "team/validation.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/io.h"
#include "team/tidy/schedule.h"
#include "team/workplace.h"

namespace orvane::team {
namespace {

constexpr size_t kMaxNameRunes = 40, kMaxRoleRunes = 80, kMaxAvatarRunes = 64;
constexpr size_t kMaxJobDescriptionBytes = 16 * KiB;

constexpr const char* kAvatarPalette[] = {"#0F8A72", "#3B6ED5", "#7C5CBF", "#C27814",
                                          "#C74B63", "#1885A8", "#2B8A4E", "#5C677D"};

std::string_view defaultColorForName(std::string_view name) {
  return kAvatarPalette[Fnv1a32(ToLower(name)) % std::size(kAvatarPalette)];
}

Employee normalize(const Employee& input) {
  Employee e;
  e.set_id(Trimmed(input.id()));
  e.set_workspace_id(Trimmed(input.workspace_id()));
  e.set_name(Trimmed(input.name()));
  e.set_role(Trimmed(input.role()));
  e.set_agent(Trimmed(input.agent()));
  e.set_job_description(input.job_description());
  e.set_color(FirstNonEmpty({Trim(input.color()), defaultColorForName(e.name())}));
  e.set_avatar(Trimmed(input.avatar()));
  for (const auto& [key, value] : input.chat_settings()) {
    if (!IsBlank(key) && !IsBlank(value)) (*e.mutable_chat_settings())[Trimmed(key)] = Trimmed(value);
  }
  if (input.has_memory_tidy()) {
    e.mutable_memory_tidy()->set_enabled(input.memory_tidy().enabled());
    e.mutable_memory_tidy()->set_daily_at(Trimmed(input.memory_tidy().daily_at()));
    e.mutable_memory_tidy()->set_model(Trimmed(input.memory_tidy().model()));
  }
  return e;
}

void checkFields(Host& host, const Employee& e) {
  if (e.name().empty() || RuneCount(e.name()) > kMaxNameRunes) {
    throw Error("name must be 1-{} characters", kMaxNameRunes);
  }
  if (RuneCount(e.role()) > kMaxRoleRunes) throw Error("role must be at most {} characters", kMaxRoleRunes);
  if (!Has(kTeamAgents, e.agent())) {
    throw Error("unsupported team agent {} (supported: {})", Quote(e.agent()), Join(kTeamAgents, ", "));
  }
  if (!host.AgentSupportsChat(e.agent())) {
    throw Error(Code::kFailedPrecondition, "agent {} does not support chat view on this machine", Quote(e.agent()));
  }
  if (e.job_description().size() > kMaxJobDescriptionBytes) {
    throw Error("job_description exceeds {} bytes", kMaxJobDescriptionBytes);
  }
  if (RuneCount(e.avatar()) > kMaxAvatarRunes) throw Error("avatar exceeds {} characters", kMaxAvatarRunes);
  for (const auto& [key, value] : e.chat_settings()) {
    if (EqualFold(key, "mode") && EqualFold(value, "bypassPermissions")) {
      throw Error("chat_settings mode=bypassPermissions is not allowed");
    }
  }
}

}  // namespace

Employee ValidateInput(const Context& ctx, Host& host, const Employee& input) {
  Employee employee = normalize(input);
  if (!employee.workspace_id().empty()) RequireSupportedWorkspace(ctx, host, employee.workspace_id());
  FailingAs(Code::kInvalidArgument, [&] {
    checkFields(host, employee);
    ValidateTidyConfig(input.memory_tidy());
  });
  return employee;
}

}  // namespace orvane::team
