#include "session/manager.h"

#include "base/collections.h"
#include "chat/log.h"
#include "metering/cacheproxy/journal.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

constexpr Duration kLifecycleWatchTimeout = 2s;
constexpr Duration kSupervisorsGrace = 2s;
// How long the model's answers that the cache proxy is carrying may take to finish: for a live upgrade, and for a
// daemon that stops while its windows run on, within the time that it has to stop.
constexpr Duration kCacheProxyDrain = 30s, kCacheProxyDrainAtStop = 8s, kCacheProxyStopGrace = 2s;

}  // namespace

Manager::Manager(const Path& data_dir, const ManagerOptions& options)
    : data_dir_(AbsolutePath(data_dir)),
      registry_(data_dir_),
      profiles_(data_dir_),
      notes_(data_dir_),
      env_(data_dir_, registry_, options.team_bridge, options.browser_bridge),
      spawner_(data_dir_, env_, GetEnv("ORVANE_SUPERVISE") == "1"),
      windows_(*options.clock),
      spaces_({data_dir_, registry_, profiles_, notes_, env_, spawner_, windows_}),
      limits_(data_dir_, *options.clock),
      conversations_(windows_, *options.clock, options.inherited.value_or(HandoffState{}).usage_claims),
      agent_sessions_(windows_, conversations_),
      metering_(data_dir_, options.version),
      usage_(windows_, conversations_, answer_owners_, metering_.UsageRecorder()),
      commands_(windows_, metering_.InstallID(), [this](metering::Event event) { metering_.Record(std::move(event)); }),
      lifecycle_(metering_, usage_, commands_) {
  if (options.inherited) ReapOtherChildren(options.inherited->sessions);
  RemoveLegacyEconomy(data_dir_);
  for (const Path& journal : metering::JournalPaths(data_dir_)) answer_owners_.Load(journal);
  metering_.StartProxy(
      env_, options.inherited ? options.inherited->cache_proxy_fd : -1,
      {.on_limits = [this](const metering::HeaderLookup& get) { limits_.ObserveClaude(get); },
       .on_session = [this](const std::string& window_id,
                            const std::string& session_id) { agent_sessions_.Follow(window_id, session_id); },
       .on_answer = [this](const std::string& window_id,
                           const std::string& answer_id) { answer_owners_.Record(window_id, answer_id); },
       .on_served = [this](const metering::JournalLine& line) { answer_owners_.Served(line, Now()); }});
  windows_.Observe(input_);
  windows_.Observe(conversations_);
  windows_.Observe(lifecycle_);

  // Together, since a window that ended meanwhile counts the answers of its conversation only up to where a later
  // window opened it again.
  Windows reattached = spawner_.Reattach();
  Append(reattached, ReattachChats(data_dir_));
  windows_.Add(reattached);
  if (options.inherited) adoptHandoff(*options.inherited);
  if (!options.inherited) cutTornTails();
  windows_.Go("usage", [this, clock = options.clock](const Context& ctx) { usage_.Run(ctx, *clock); });
  windows_.Go("commands", [this, clock = options.clock](const Context& ctx) { commands_.Run(ctx, *clock); });
  windows_.Go("agent sessions",
              [this, clock = options.clock](const Context& ctx) { agent_sessions_.Run(ctx, *clock); });
}

// What a power cut left at the end of the logs that nothing writes any more, and the last screens of windows that the
// daemon before listed.
void Manager::cutTornTails() {
  const std::set<std::string> live = listed();
  CutScrollbackTails(data_dir_, live);
  RemoveLastScreens(data_dir_, live);
  chat::CutTornTails(data_dir_);
}

std::set<std::string> Manager::listed() const {
  std::set<std::string> ids;
  for (const SessPtr& window : windows_.List()) ids.insert(window->ID());
  return ids;
}

SessPtr Manager::Create(WindowSpec spec) {
  spec.workspace_id = registry_.Get(WorkspaceOrDefault(spec.workspace_id)).id;
  const Permit spawning = windows_.EnterSpawn();
  SessPtr window = spawner_.Spawn(std::move(spec));
  windows_.Add(window);
  return window;
}

std::shared_ptr<ChatRemote> Manager::CreateChat(ChatSpec spec) {
  if (!HasChatView(spec.argv)) throw Error(ErrChatUnsupported);
  spec.workspace_id = registry_.Get(WorkspaceOrDefault(spec.workspace_id)).id;
  const Permit spawning = windows_.EnterSpawn();
  const chat::Config settings = spec.employee.id.empty() ? savedChatSettings(spec) : spec.employee.chat_settings;
  auto window = SpawnChat(data_dir_, env_, spec, settings);
  windows_.Add(window);
  return window;
}

chat::Config Manager::savedChatSettings(const ChatSpec& spec) {
  if (spec.chat_name.empty()) return {};
  for (const ChatConfig& saved : profiles_.Load(spec.workspace_id).chats) {
    const bool same_agent = !saved.argv.empty() && BaseName(saved.argv[0]) == BaseName(spec.argv[0]);
    if (saved.name == spec.chat_name && saved.view == View::kChat && same_agent) return saved.chat_settings;
  }
  return {};
}

Time Manager::LastActivity(const Sess& window) const {
  const ChatRemote* chat = ChatRemote::From(window);
  const Path output_path = chat ? chat->LogPath() : ScrollbackPath(data_dir_, window.ID());
  const Time output = Stat(output_path).value_or(FileInfo{}).modified;
  return std::max(output, input_.LastInput(window.ID()));
}

SearchResult Manager::SearchScrollback(const Context& ctx, const std::string& id, const SearchOpts& opts) const {
  if (!windows_.Get(id)) throw Error(ErrSessionNotFound, fmt::format("{}: {}", ErrSessionNotFound.text, id));
  const Path scrollback = ScrollbackPath(data_dir_, id);
  // The window's folder and its output are the daemon's own.
  FailingAs(Code::kFailedPrecondition, [&] { RefuseLinksBelow(data_dir_, scrollback); });
  return session::SearchScrollback(ctx, scrollback, opts);
}

std::map<std::string, pid_t> Manager::SessionRoots(std::string_view workspace_id) const {
  std::map<std::string, pid_t> roots;
  for (const SessPtr& window : windows_.ListRunning(workspace_id)) {
    if (window->RootPid() > 0) roots[window->ID()] = window->RootPid();
  }
  return roots;
}

HandoffState Manager::FreezeForHandoff(const Context& ctx, Thaw& thaw) {
  HandoffState state;
  thaw.Add(windows_.CloseGate(ctx));
  // The calls in flight through the cache proxy finish first, while the windows run: their programs read the answers,
  // and write them out. New connections wait in the listener's queue for the next image.
  state.cache_proxy_fd = metering_.DetachProxy(ctx.WithTimeout(kCacheProxyDrain), env_, thaw);
  limits_.Flush(ctx);  // only logs when it cannot wait
  // Input first: a program that is blocked on its output would not take what is still being written to it.
  thaw.Add(input_.Freeze(ctx, state.input));
  state.sessions = FreezeWindows(windows_, thaw);
  state.usage_claims = conversations_.AllClaims();
  return state;
}

// The image before handed over only the windows that ran, so that those which had ended are no longer listed.
void Manager::adoptHandoff(const HandoffState& state) {
  AdoptWindows(data_dir_, state.sessions, windows_);
  for (const auto& [id, numbers] : state.input) {
    if (windows_.Get(id)) input_.Seed(id, numbers);
  }
  RemoveLastScreens(data_dir_, listed());
}

void Manager::CloseStores(const Context& ctx) {
  limits_.Flush(ctx);
  metering_.CloseStores(ctx);
}

void Manager::Shutdown(const Context& ctx) {
  Try([&] { shut_down_ = windows_.CloseGate(ctx); });  // at worst a late window is killed with the manager
  spaces_.SnapshotAllProfiles();
  Windows ours = windows_.ListRunning();
  std::erase_if(ours, [&](const SessPtr& window) { return spawner_.supervises() && window->Close(); });
  const auto error = Try([&] { Terminate(ctx, ours, "daemon shutdown"); });
  // A chat's supervisor lingers after its end, for clients to learn how it ended; a daemon that ended the chat knows.
  const Context letting_go = ctx.WithTimeout(kSupervisorsGrace);
  for (const SessPtr& window : ours) {
    if (const auto chat = ChatRemote::From(window)) chat->LetSupervisorGo(letting_go);
  }
  // Windows that run on send their next calls to the next daemon; the answers under way may finish meanwhile.
  metering_.StopProxy(ctx.WithTimeout(spawner_.supervises() ? kCacheProxyDrainAtStop : kCacheProxyStopGrace));
  windows_.WaitLifecycleWatchers(ctx.WithTimeout(kLifecycleWatchTimeout));
  CloseStores(ctx);
  if (error) throw *error;
}

}  // namespace orvane::session
