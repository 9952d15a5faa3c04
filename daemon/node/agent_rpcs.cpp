/*
 * Tells which agent programs the machine has, lists and searches their past sessions, and hands
 * install requests to the job table. Listing asks each agent for its own history and keeps the
 * answer for a short time. Search uses a separate index, which a background task fills. If that
 * index cannot be opened, the error is kept and search alone is refused with it.
 */
#include "node/agent_rpcs.h"

#include "agents/headless.h"
#include "base/collections.h"
#include "base/log.h"
#include "chat/transport.h"
#include "host/login_path.h"
#include "node/answers.h"

namespace orvane::node {
namespace {

constexpr Duration kHistoryCacheTtl = 15s;
constexpr size_t kHistoryDefaultLimit = 200;
constexpr Duration kSearchWarmDelay = 20s, kSearchEvery = 300s, kSearchStale = 60s;
constexpr int kSearchDefaultLimit = 50, kSearchMaxLimit = 200;

api::Agent describeAgent(const agents::Agent& agent, bool installed) {
  api::Agent out;
  out.set_bin(agent.Bin());
  out.set_label(agent.Label());
  out.set_vendor(agent.Vendor());
  out.set_supports_usage(agent.SupportsUsage());
  out.set_supports_resume_id(agent.SupportsResumeID());
  out.set_install_command(agent.InstallCommand());
  out.set_installed(installed);
  out.set_supports_chat(chat::Supported(agent.Bin()));
  // Null for an agent without a headless mode; its models, efforts, tool rules and presets then
  // keep their empty defaults.
  if (const agents::HeadlessAgent* headless = agents::Headless(agent.Bin())) {
    const agents::HeadlessCaps caps = headless->HeadlessCaps();
    out.mutable_models()->Add(caps.models.begin(), caps.models.end());
    out.mutable_efforts()->Add(caps.efforts.begin(), caps.efforts.end());
    out.set_supports_tool_rules(caps.tool_rules);
    for (const agents::ToolsPreset preset : caps.presets) out.add_tool_presets(agents::ToolsPresetName(preset));
  }
  return out;
}

}  // namespace

// A failure to open the index is caught here, so the node still starts. The index is declared
// before the error and thus already exists, empty, when this initializer fills it. It may be
// dereferenced only after the error was found absent.
AgentRpcs::AgentRpcs(const Path& data_dir) : index_error_(Try([&] { index_.emplace(data_dir); })) {
  if (index_error_) {
    log::Warn("поиск по истории выключен", "err", *index_error_);
  } else {
    indexer_.Go("history index", [this](const Context& ctx) { index_->Run(ctx, kSearchWarmDelay, kSearchEvery); });
  }
}

api::ListAgentsResponse AgentRpcs::ListAgents(const Context&, const api::ListAgentsRequest&) {
  Strings bins;
  for (const agents::Agent* agent : agents::All()) bins.push_back(agent->Bin());
  // The lookup below throws for a missing key, so this map needs an entry for each name asked
  // about, installed or not.
  const auto installed = host::ResolveAgentBins(bins);
  api::ListAgentsResponse response;
  for (const agents::Agent* agent : agents::All())
    *response.add_agents() = describeAgent(*agent, installed.at(agent->Bin()));
  return response;
}

api::ListAgentSessionsResponse AgentRpcs::ListAgentSessions(const Context&,
                                                            const api::ListAgentSessionsRequest& request) {
  std::vector<std::pair<const agents::Agent*, agents::SessionInfo>> kept;
  for (const agents::Agent* agent : agents::All()) {
    if (!request.agent().empty() && request.agent() != agent->Bin()) continue;
    // The loop keeps its own reference to the history, so the sessions stay alive even if another
    // call replaces the cache entry meanwhile. An empty prefix in the request keeps all of them.
    for (const auto history = historyOf(*agent); const agents::SessionInfo& session : history->sessions) {
      if (session.cwd.starts_with(request.cwd_prefix())) kept.emplace_back(agent, session);
    }
  }
  // Newest first across all agents; the stable sort leaves sessions of equal time in the order in
  // which they were gathered.
  std::ranges::stable_sort(kept, std::greater(), [](const auto& entry) { return entry.second.updated_at; });

  // With 250 sessions kept and a limit of 0, the first 200 are returned and the answer is marked
  // truncated.
  const size_t limit = request.limit() == 0 ? kHistoryDefaultLimit : request.limit();
  api::ListAgentSessionsResponse response;
  response.set_truncated(kept.size() > limit);
  for (const auto& [agent, session] : std::span(kept).first(std::min(limit, kept.size()))) {
    api::AgentSessionInfo& out = *response.add_sessions();
    out.set_agent(agent->Bin());
    out.set_session_id(session.id);
    out.set_cwd(session.cwd);
    *out.mutable_updated_at() = ToTimestamp(session.updated_at);
    out.set_title(session.title);
    out.set_size_bytes(session.size);
  }
  return response;
}

// The lock is held for the lookup and again for the store, but not while the agent reads its
// sessions, so a slow read does not hold up the others. Two callers that find an old entry may
// therefore both read, and the later store stays. The age counts from before the read: at 14
// seconds an entry is still served, at 15 it is read anew.
std::shared_ptr<const AgentRpcs::History> AgentRpcs::historyOf(const agents::Agent& agent) {
  auto history = ValueOr(*histories_.Lock(), agent.Bin());
  if (history && MonotonicNow() - history->read_at < kHistoryCacheTtl) return history;
  history = std::make_shared<History>(History{MonotonicNow(), agent.ListSessions()});
  return (*histories_.Lock())[agent.Bin()] = history;
}

api::SearchAgentSessionsResponse AgentRpcs::SearchAgentSessions(const Context& ctx,
                                                                const api::SearchAgentSessionsRequest& request) {
  if (index_error_) throw index_error_->WithCode(Code::kUnavailable);
  // A search can ask for a pass once the index is 60 seconds old, well before the periodic one at
  // 300.
  if (index_->Stale(kSearchStale)) index_->Kick();
  // Zero or a negative limit gives 50, and 500 is cut to 200.
  const int limit = request.limit() > 0 ? std::min(request.limit(), kSearchMaxLimit) : kSearchDefaultLimit;

  api::SearchAgentSessionsResponse response;
  // Asked before the search as well: a pass that ends during it may have added what it did not see.
  const bool was_indexing = index_->Indexing();
  for (const agents::HistoryHit& hit : Answering([&] { return index_->Search(ctx, request.query(), limit); })) {
    api::AgentSessionHit& out = *response.add_hits();
    out.set_agent(hit.agent);
    out.set_session_id(hit.session_id);
    out.set_cwd(hit.cwd);
    out.set_title(hit.title);
    out.set_snippet(hit.snippet);
    out.set_updated_at_ms(UnixMs(hit.updated_at));
    out.set_score(hit.score);
  }
  // Asked again because a pass may have begun during the search; either look is enough to tell the
  // client that hits may be missing.
  response.set_indexing(was_indexing || index_->Indexing());
  return response;
}

api::StartAgentInstallResponse AgentRpcs::StartAgentInstall(const Context&,
                                                            const api::StartAgentInstallRequest& request) {
  api::StartAgentInstallResponse response;
  *response.mutable_install() = installs_.Start(request.bin());
  return response;
}

api::GetAgentInstallResponse AgentRpcs::GetAgentInstall(const Context&, const api::GetAgentInstallRequest& request) {
  api::GetAgentInstallResponse response;
  *response.mutable_install() = installs_.Get(request.install_id(), request.log_tail_bytes());
  return response;
}

}  // namespace orvane::node
