/*
 * Checks proposals to create, edit or delete an automation and sends them to Orvane. All three
 * operations build a proposal file and end in one submit step, which calls the hub directly
 * outside a window. Inside one it writes a request and polls a short time for the status that
 * answers it. An edit starts from the automation as it is now and always sends a whole spec, even
 * when only single fields were given. Everything is checked before submitting, so bad input leaves
 * no request behind.
 */
#include "tools/automation/proposals.h"

#include "agents/headless.h"
#include "flow/simple.h"
#include "flow/validate.h"
#include "korvel/v0/automation.rpc.h"
#include "tools/automation/listing.h"
#include "tools/files/run_files.h"
#include "tools/files/words.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

constexpr size_t kMaxUndelivered = 5;

constexpr std::string_view kApprovalRule =
    "An automation that only reads (read-only, no shell or call steps, roles limited to reading) turns on at once "
    "unless the Space asks for approval; anything else waits for the user to approve it in Orvane.";

bool runsHeadless(const std::string& agent) { return agents::Headless(agent) != nullptr; }

// The window's own agent goes first, and the environment is asked only without one. Empty when
// nothing tells.
std::string guessAgent(const AutomationCtx& tool) {
  if (!tool.window_agent.empty()) return tool.window_agent;
  if (!tool.Getenv("CLAUDECODE").empty()) return "claude";
  return tool.Getenv("CODEX_THREAD_ID").empty() ? "" : "codex";
}

std::string resolveAgent(const AutomationCtx& tool, std::string_view named) {
  const std::string agent = IsBlank(named) ? guessAgent(tool) : Trimmed(named);
  if (runsHeadless(agent)) return agent;
  const std::string hint = "pass --agent " + Join(HeadlessAgentNames(), "|");
  if (agent.empty()) throw Error("cannot tell which agent should run it; {}", hint);
  // Says "this window's" when the agent was guessed, as the caller never typed that name.
  throw Error("{}agent {} cannot run automations; {}", IsBlank(named) ? "this window's " : "", Quote(agent), hint);
}

// The agent is left out because a new proposal may have one next to a spec, where it is ignored.
// An edit checks it separately.
bool hasFieldsBesidesAgent(const ProposeInput& input) {
  return !input.name.empty() || !input.prompt.empty() || !input.mode.empty() || !input.schedule.empty();
}

// Throws for a spec that does not load as well as for one that loads but has problems, such as a
// role with an agent that cannot run headless.
api::Workflow checkSpec(const std::string& spec) {
  api::Workflow workflow = flow::Load(spec);
  const auto problems = flow::Validate(workflow, {.agent_ok = runsHeadless, .role_ok = flow::RoleCheck});
  if (!problems.empty()) throw Error("spec: {}", flow::Describe(problems));
  return workflow;
}

// The checks run in a fixed order and the first failure is the one reported, so a missing name
// hides a bad agent.
ProposalFile validate(const AutomationCtx& tool, const ProposeInput& input) {
  ProposalFile file;
  file.name = Trimmed(input.name);
  if (file.name.empty()) throw Error("--name is required");
  // Counts characters, not bytes: 100 Cyrillic letters pass although they take 200 bytes.
  if (RuneCount(file.name) > kMaxNameRunes) throw Error("name is longer than {} characters", kMaxNameRunes);
  file.prompt = Trimmed(input.prompt);
  if (file.prompt.empty()) throw Error("prompt is required: --prompt TEXT, --prompt-file FILE or - for stdin");
  CheckPromptSize(file.prompt);
  file.mode = NormalizeMode(input.mode);
  file.schedule = input.schedule.Parse(LocalTZ(tool.env));
  file.agent = resolveAgent(tool, input.agent);
  return file;
}

// What is not given keeps its value in the form. For the name and the prompt blanks count as not
// given, so an edit cannot empty them.
void applyFields(const AutomationCtx& tool, const ProposeInput& input, flow::Simple& form) {
  CheckPromptSize(Trim(input.prompt));
  if (!IsBlank(input.name)) form.name = Trimmed(input.name);
  if (!IsBlank(input.prompt)) form.prompt = Trimmed(input.prompt);
  if (!input.agent.empty()) form.agent = resolveAgent(tool, input.agent);
  if (!input.mode.empty()) form.mode = ModeProto(NormalizeMode(input.mode));
  if (!input.schedule.empty()) form.schedule = input.schedule.Parse(LocalTZ(tool.env)).Proto();
}

// Gives the whole new spec, either the caller's own or the current one with the given fields put
// in. The caller's is returned unchecked; Update validates both kinds.
std::string specFor(const AutomationCtx& tool, const api::Automation& current, const ProposeInput& input) {
  const bool has_fields = hasFieldsBesidesAgent(input) || !input.agent.empty();
  if (!input.spec.empty() && has_fields) throw Error("give either a spec or the fields to change, not both");
  if (!input.spec.empty()) return input.spec;
  if (!has_fields) throw Error("nothing to change: pass a spec or fields like --prompt, --name, --daily");

  // The prefix tells the caller that the stored spec failed to load, not something they passed.
  auto form = flow::Legacy(Wrapping("current spec", [&] { return flow::Load(current.spec()); }));
  if (!form) throw Error("this automation is not a single-step scenario: pass the whole new spec");
  applyFields(tool, input, *form);
  try {
    return flow::Patch(current.spec(), *form);
  } catch (const Error&) {
    return flow::FromLegacy(*form);  // the text cannot be edited in place, so its comments are lost
  }
}

ProposeResult proposeViaHub(const Context& ctx, const AutomationCtx& tool, const ProposalFile& file) {
  const HubClient hub(tool);
  api::ProposeAutomationRequest request;
  file.Fill(request, hub.Space(ctx));
  request.set_source("terminal");
  const auto response = hub.Call(ctx, &rpc::AutomationServiceClient::ProposeAutomation, request);
  if (!response.has_automation()) throw Error("Orvane returned an empty proposal");
  const AutomationView view = AutomationView::Of(response.automation());
  // There is no request file on this road, so the automation's id also serves as the id of the
  // request.
  return {view.id, file.kind, view.name, view.state, view.id, response.automation().last_change().message()};
}

ProposeResult submit(const Context& ctx, const AutomationCtx& tool, const ProposalFile& file) {
  if (!tool.InWindow()) return proposeViaHub(ctx, tool, file);
  const RequestFolder folder = tool.ReqDir(kProposals);
  // Counted before sending, so with five waiting the sixth is refused and not written.
  if (const size_t waiting = folder.List(kRequest).size(); waiting >= kMaxUndelivered) {
    throw Error(
        "{} requests from this window are still waiting for Orvane; is the app running? See `orvane automation status`",
        waiting);
  }
  // This is also the result when no answer comes in time: it stays "submitted", with the
  // automation's id for an edit or delete and none for a new automation.
  ProposeResult result{tool.Send(folder, file), file.kind, file.name, "submitted", file.automation_id};
  tool.Await(ctx, kAnswerWait, kAnswerPoll, [&] {
    const auto status = folder.TryRead<RequestStatus>(result.id, kStatus);
    if (!status) return false;
    result.state = AckState(status->state);
    result.message = status->message;
    // For a new automation the id is first known from the answer. An answer without one must not
    // wipe the id that an edit already has.
    result.automation_id = FirstNonEmpty({status->automation_id, result.automation_id});
    return true;
  });
  return result;
}

ProposalFile changeOf(const api::Automation& current, std::string kind, std::optional<uint32_t> revision) {
  return {.name = current.name(),
          .kind = std::move(kind),
          .automation_id = current.id(),
          .base_revision = revision.value_or(current.revision())};
}

}  // namespace

std::string ProposeResult::Text() const {
  const std::string what = "automation " + Quote(name) + Mention(" (", automation_id, ")");
  if (state == "rejected") return fmt::format("Orvane refused the change of {}: {}", what, message);
  const char* action = kind == "delete" ? "Asked to delete" : kind == "update" ? "Submitted an edit of" : "Proposed";
  if (state == "submitted") {
    // The approval rule is about new automations, so edits and deletes do not mention it.
    return fmt::format("{} {}, request {}; Orvane has not answered yet — check automation_status.{}", action, what, id,
                       Mention(" ", kind.empty() ? kApprovalRule : ""));
  }
  const char* unexplained = state == "enabled" ? "turned on" : "waiting for the user's approval in Orvane";
  // A message from Orvane replaces the stock explanation.
  return fmt::format("{} {}: {}.", action, what, FirstNonEmpty({message, unexplained}));
}

void ProposeResult::Fields(json::Fields& field) {
  field("id", id);
  field("kind", kind, json::kOmitEmpty);
  field("name", name);
  field("state", state);
  field("automation_id", automation_id, json::kOmitEmpty);
  field("message", message, json::kOmitEmpty);
}

ProposeResult Propose(const Context& ctx, const AutomationCtx& tool, const ProposeInput& input) {
  if (input.spec.empty()) return submit(ctx, tool, validate(tool, input));
  if (hasFieldsBesidesAgent(input)) throw Error("give either a spec or name, prompt and schedule, not both");
  // Only the name and the spec are sent, as the spec already holds the prompt, roles and triggers.
  return submit(ctx, tool, {.name = checkSpec(input.spec).name(), .spec = input.spec});
}

ProposeResult Update(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                     std::optional<uint32_t> revision, const ProposeInput& input) {
  const api::Automation current = Current(ctx, tool, id);
  ProposalFile file = changeOf(current, "update", revision);
  file.spec = specFor(tool, current, input);
  // Read again from the new spec, because the edit may have changed the name.
  file.name = checkSpec(file.spec).name();
  // Blanks around the text do not make a change, so a spec that gained only a last newline is
  // refused.
  if (Trim(file.spec) == Trim(current.spec())) {
    throw Error("no changes: the spec is the same as revision {}", current.revision());
  }
  return submit(ctx, tool, file);
}

ProposeResult Delete(const Context& ctx, const AutomationCtx& tool, std::string_view id,
                     std::optional<uint32_t> revision) {
  return submit(ctx, tool, changeOf(Current(ctx, tool, id), "delete", revision));
}

Strings HeadlessAgentNames() {
  Strings names;
  for (const agents::Agent* agent : agents::All()) {
    if (runsHeadless(agent->Bin())) names.push_back(agent->Bin());
  }
  return names;
}

// Counts bytes, not characters: 32768 pass and 32769 do not. Both new proposals and edits trim the
// prompt before it is measured.
void CheckPromptSize(std::string_view prompt) {
  if (prompt.size() > kMaxPromptBytes) throw Error("prompt is larger than {} KB", kMaxPromptBytes / KiB);
}

}  // namespace orvane::tools
