/*
 * Carries out what a window asks and leaves an answer in the store, where the exchange finds it
 * for its next request. A proposal is turned into a ChangeRequest and handed to AgentChanges; a
 * run request is checked, admitted and then launched. On success the answer travels along with the
 * change or the run, so that they are stored together, while a refusal is stored by itself through
 * `reject`. When no answer is stored, the window's repeated request gets another try.
 */
#include "automations/exchange/window_requests.h"

#include "automations/catalogue/approval.h"
#include "automations/catalogue/validation.h"

namespace orvane::automations {
namespace {

constexpr int kMaxRunsPerSessionHour = 10;

// Chat "Fix bugs" with agent "codex" gives "Fix bugs · codex". With only one of them, that one is
// the label, and with neither it is "agent".
std::string proposerLabel(const api::AgentProposal& proposal) {
  const std::string_view chat = Trim(proposal.chat_name()), agent = Trim(proposal.window_agent());
  return chat.empty() || agent.empty() ? FirstNonEmpty({chat, agent, "agent"}) : fmt::format("{} · {}", chat, agent);
}

// Carries the ids by which the window finds its request again. The state is left unset for the
// caller or whoever stores the answer.
Answer blankAnswer(const std::string& node_id, const std::string& request_id, const auto& request) {
  Answer answer{node_id};
  answer.ack.set_request_id(request_id);
  answer.ack.set_session_id(request.session_id());
  answer.ack.set_automation_id(request.automation_id());
  return answer;
}

// A new automation is for the agent that proposes it, unless it names another.
std::optional<api::Automation> fieldsOf(const api::AgentProposal& proposal) {
  // No fields at all is kept apart from an empty set of fields.
  if (!proposal.has_automation()) return std::nullopt;
  api::Automation fields = proposal.automation();
  // A proposal that names no kind counts as a creation. For other kinds the agent is left as sent,
  // so that an edit doesn't move the automation to the agent that proposes it.
  const bool creates = proposal.kind() == api::CHANGE_KIND_UNSPECIFIED || proposal.kind() == api::CHANGE_KIND_CREATE;
  if (creates && fields.agent().empty() && KnownAgent(proposal.window_agent()))
    fields.set_agent(proposal.window_agent());
  return fields;
}

}  // namespace

void WindowRequests::AgentProposal(const Context& ctx, const std::string& node_id, const std::string& space,
                                   const api::AgentProposal& proposal) {
  // The answer goes inside the request, so that it can be stored in the same transaction as the
  // change. `must_serve_space` is false for "far.mac", which acts on "far", and true where both
  // ids are the same.
  const ChangeRequest request{
      .by = {.label = proposerLabel(proposal),
             .node_id = node_id,
             .session_id = proposal.session_id(),
             .must_serve_space = space == proposal.workspace_id()},  // a mirror's Space is on another node
      .workspace_id = space,
      .kind = proposal.kind(),
      .automation_id = proposal.automation_id(),
      .spec = proposal.spec(),
      .fields = fieldsOf(proposal),
      .base_revision = proposal.base_revision(),
      .answer = blankAnswer(node_id, proposal.proposal_id(), proposal),
  };
  // Unlike in AgentRun, an error needs no code to become a refusal here: whatever fails is
  // answered with its message, unless the daemon is stopping.
  const auto error = Try([&] {
    Require("workspace_id", space);
    if (core_.host.AgentProposalsOff(ctx, space)) throw Error("agent proposals are off in this Space");
    changes_.Apply(ctx, request);
  });
  // What fails because the daemon is stopping is asked again.
  if (error && !ctx.Done()) reject(*request.answer, error->message());
}

void WindowRequests::AgentRun(const Context& ctx, const std::string& node_id, const std::string& space, bool mirrored,
                              const api::AgentRunRequest& request) {
  // Moved on by `runnable` and again before Admit, so that the handler below can log which step
  // the store failed at.
  Stage stage = Stage::kReading;
  try {
    if (!mirrored && !core_.ServedBy(ctx, node_id, space)) {
      throw Error(Code::kPermissionDenied, "Space {} is not served by node {}", Quote(space), Quote(node_id));
    }
    const Record record = runnable(space, request, stage);
    // Handed to Admit to be stored along with the run. A skipped run is still answered as
    // APPROVED, with the reason as its message. It captures this call's locals by reference, so it
    // must not be kept beyond it.
    const auto grant = [&](const api::Run& run) {
      Answer answer = blankAnswer(node_id, request.request_id(), request);
      answer.ack.set_state(api::PROPOSAL_STATE_APPROVED);
      answer.ack.set_run_id(run.id());
      if (run.state() == api::RUN_STATE_SKIPPED) answer.ack.set_message("skipped: " + run.reason());
      core_.store.requests.InsertAck(answer, core_.clock.NowMs());
    };
    stage = Stage::kAdmitting;
    auto admitted = admission_.Admit(record, {.trigger = api::RUN_TRIGGER_MCP,
                                              .caller = "agent window",
                                              .session = request.session_id(),
                                              .inputs = ToTextMap(request.inputs()),
                                              .also_store = grant});
    // Comes after Admit has returned, so the run and its answer are on record before any work
    // starts.
    launcher_.LaunchInBackground(ctx, std::move(admitted).value(), record.automation);
  } catch (const Error& error) {
    // A refusal has a code. A failure of the store has none, and gets no answer: the window will ask again.
    if (error.code()) return reject(blankAnswer(node_id, request.request_id(), request), error.message());
    switch (stage) {
      case Stage::kReading:
        return log::Warn("automations: run-запрос окна не прочитан", "node", node_id, "request", request.request_id(),
                         "err", error);
      case Stage::kCounting:
        return log::Warn("automations: счёт запусков окна не прочитан", "session", request.session_id(), "err", error);
      case Stage::kAdmitting:
        return log::Warn("automations: прогон по запросу окна не записан", "automation", request.automation_id(), "err",
                         error);
    }
  }
}

Record WindowRequests::runnable(const std::string& space, const api::AgentRunRequest& request, Stage& stage) {
  const Record record = core_.RequireAutomation(request.automation_id());
  // The automation is looked up by id alone, so its Space has to be compared with the one that the
  // window may act on.
  if (record.automation.workspace_id() != space) throw Error(Code::kPermissionDenied, "other Space");
  if (!Approved(core_.store, record.automation)) throw Error(Code::kFailedPrecondition, "not approved");
  // Set between the two groups of reads: an error without a code from here on is logged as a
  // failed count.
  stage = Stage::kCounting;
  const int64_t hour_ago_ms = UnixMs(core_.clock.Now() - 1h);
  // Counts over a sliding hour and per session. With 9 earlier runs the request passes as the
  // tenth; with 10 it is refused.
  if (core_.store.requests.WindowRunsSince(request.session_id(), hour_ago_ms) >= kMaxRunsPerSessionHour) {
    throw Error(Code::kResourceExhausted, "limit: {} runs per hour from this window", kMaxRunsPerSessionHour);
  }
  if (!request.inputs().empty() && !core_.specs.Of(record.automation)->multi_step()) {
    throw Error(Code::kInvalidArgument, "this automation takes no inputs");
  }
  return record;
}

// Takes the answer by value, as AgentProposal passes the one inside its const request. If storing
// fails, that is only logged and the request stays unanswered.
void WindowRequests::reject(Answer answer, const std::string& message) {
  answer.ack.set_state(api::PROPOSAL_STATE_REJECTED);
  answer.ack.set_message(message);
  log::TryOrWarn([&] { core_.store.requests.InsertAck(answer, core_.clock.NowMs()); },
                 "automations: ответ окну не записан", "node", answer.node_id, "request", answer.ack.request_id());
}

}  // namespace orvane::automations
