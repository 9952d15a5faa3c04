#include "session/spaces/spaces.h"

#include "base/collections.h"
#include "base/log.h"
#include "session/chat_view/chat_spawner.h"
#include "session/data_dir.h"
#include "session/resume.h"

namespace orvane::session {
namespace {

// Agents that start at the same moment would take each other's conversations.
constexpr Duration kAgentOpeningGap = 100ms;

// The last entry of that name, or an empty one.
template <class Entry>
Entry lastNamed(const std::vector<Entry>& entries, std::string Entry::*name, std::string_view wanted) {
  const auto found = std::ranges::find(entries.rbegin(), entries.rend(), wanted, name);
  return found == entries.rend() ? Entry{} : *found;
}

}  // namespace

OpenedSpace Spaces::Open(std::string_view workspace_id) {
  const Workspace space = parts_.registry.Get(WorkspaceOrDefault(workspace_id));
  OpenedSpace opened;
  const Permit opening = opening_.TryLock(space.id);
  if (!opening) {
    for (const SessPtr& window : parts_.table.ListRunning(space.id)) {
      if (window->EmployeeID().empty()) opened.windows.push_back({window, {window->ChatName()}});
    }
    return opened;
  }

  const Permit spawning = parts_.table.EnterSpawn();
  const Profile profile = parts_.profiles.Load(space.id);
  opened.layout = profile.layout;
  bool agent_started = false;
  for (const ChatConfig& saved : profile.chats) {
    SessPtr window = parts_.table.LiveChat(space.id, saved.name);
    if (!window) {
      const bool is_agent = NormalizeWindowType(saved.type, saved.argv) == WindowType::kAgent;
      if (is_agent && std::exchange(agent_started, true)) Context().Sleep(kAgentOpeningGap);
      // A Space deleted meanwhile gets no more windows; its deletion ends those started so far, once this returns.
      if (!parts_.registry.Find(space.id)) break;
      window = restore(space, saved);
    }
    if (window) opened.windows.push_back({window, {saved.name, saved.position, saved.on_mac}});
  }
  for (const SessPtr& window : parts_.table.ListRunning(space.id)) {
    const bool saved = FindIf(profile.chats, [&](const ChatConfig& chat) { return chat.name == window->ChatName(); });
    if (!saved) opened.windows.push_back({window, {window->ChatName()}});
  }
  return opened;
}

SessPtr Spaces::restore(const Workspace& space, const ChatConfig& saved) {
  SessPtr window;
  if (const auto error = Try([&] { window = start(space, saved); })) {
    log::Warn("чат констелляции не поднят", "ws", space.id, "chat", saved.name, "err", *error);
    return nullptr;
  }
  if (SessPtr first = parts_.table.AddUnlessNamed(window); first != window) {
    Try([&] { window->Kill(SIGKILL); });  // it fails only for a window that has ended
    return first;
  }

  if (!saved.note.empty()) {
    if (const auto error = Try([&] { WriteNote(parts_.data_dir, window->ID(), saved.note); })) {
      log::Warn("заметка окна не восстановлена", "chat", saved.name, "err", *error);
    }
  }
  if (!saved.checkpoint.empty())
    RestoreCheckpoint(parts_.data_dir, window->ID(), saved.checkpoint, saved.checkpoint_at_ms);
  if (const auto command = ResumeShellCommand(saved.argv, saved.last_cmd, saved.agent_session_id); !command.empty()) {
    parts_.table.Go("resume", [window, command](const Context& ctx) { AutoTypeResume(ctx, *window, command); });
  }
  return window;
}

SessPtr Spaces::start(const Workspace& space, const ChatConfig& saved) const {
  const std::string cwd = ResolveCwd(space.root_dir, saved.cwd_rel);
  if (saved.view == View::kChat && HasChatView(saved.argv)) {
    const ChatSpec spec{space.id, saved.name, cwd, saved.argv, saved.agent_session_id};
    return SpawnChat(parts_.data_dir, parts_.env, spec, saved.chat_settings, saved.route);
  }
  if (saved.view == View::kChat) {
    log::Warn("чат-окно поднимается нативным: у агента нет вида чата", "ws", space.id, "chat", saved.name);
  }
  return parts_.spawner.Spawn({.workspace_id = space.id,
                               .chat_name = saved.name,
                               .cwd = cwd,
                               .argv = ResumeArgvExplicit(saved.argv, saved.agent_session_id),
                               .size = TerminalSize().OrDefault(),
                               .type = saved.type,
                               .resume_id = saved.agent_session_id},
                              saved.route);
}

void Spaces::UpdateLayout(std::string_view workspace_id, const std::string& layout,
                          const std::vector<Placement>& placements) {
  const Workspace space = parts_.registry.Get(WorkspaceOrDefault(workspace_id));
  parts_.profiles.Update(space.id, [&](const Profile& current) {
    Profile profile = capture(space, parts_.table.ListRunning(space.id), current);
    profile.layout = layout;
    for (ChatConfig& chat : profile.chats) {
      const Placement placement = lastNamed(placements, &Placement::chat_name, chat.name);
      chat.position = placement.position;
      if (!placement.chat_name.empty()) chat.on_mac = placement.on_mac;
    }
    return profile;
  });
}

void Spaces::SaveProfile(const std::string& workspace_id, Profile profile) {
  const Workspace space = parts_.registry.Get(workspace_id);
  profile.name = space.name;
  profile.root_dir = space.root_dir;
  parts_.profiles.Update(space.id, [&](const Profile&) { return profile; });
}

void Spaces::Close(const Context& ctx, std::string_view workspace_id, bool kill) {
  const Workspace space = parts_.registry.Get(WorkspaceOrDefault(workspace_id));
  const Windows running = parts_.table.ListRunning(space.id);
  if (!kill || running.empty()) return;
  snapshotProfile(space, running);
  Terminate(ctx, running, "close space");
}

void Spaces::Delete(const Context& ctx, const std::string& workspace_id) {
  parts_.registry.Remove(workspace_id);
  parts_.profiles.Remove(workspace_id);
  // An opening under way stops at its next window; what it started is then in the table, and ends with the rest.
  const Permit opening = opening_.Lock(ctx, workspace_id);
  Terminate(ctx, parts_.table.ListRunning(workspace_id), "delete space");
}

void Spaces::SnapshotAllProfiles() {
  for (const Workspace& space : parts_.registry.List()) {
    const Windows running = parts_.table.ListRunning(space.id);
    if (!running.empty()) Try([&] { snapshotProfile(space, running); });  // logged there
  }
}

void Spaces::snapshotProfile(const Workspace& space, const Windows& running) {
  parts_.profiles.Update(space.id, [&](const Profile& current) {
    Profile profile = capture(space, running, current);
    return profile.chats.empty() ? std::nullopt : std::optional(std::move(profile));
  });
}

Profile Spaces::capture(const Workspace& space, const Windows& running, const Profile& current) const {
  Profile profile{.name = space.name, .root_dir = space.root_dir, .layout = current.layout};
  for (const SessPtr& window : running) {
    if (!window->EmployeeID().empty() || window->ChatName().empty()) continue;
    profile.chats.push_back(
        captureWindow(space, *window, lastNamed(current.chats, &ChatConfig::name, window->ChatName())));
  }
  return profile;
}

ChatConfig Spaces::captureWindow(const Workspace& space, const Sess& window, const ChatConfig& before) const {
  const Checkpoint checkpoint = parts_.notes.CheckpointFor(window.ID());
  const ChatRemote* chat = ChatRemote::From(window);
  const chat::Config settings = chat ? chat->Config() : chat::Config();
  return {.name = window.ChatName(),
          .argv = window.Argv(),
          .cwd_rel = RelCwd(space.root_dir, FirstNonEmpty({window.CurrentDir(), window.Cwd()})),
          .position = before.position,
          .last_cmd = window.LastCommand(),
          .type = window.WindowType(),
          .agent_session_id = FirstNonEmpty({window.AgentSessionID(), before.agent_session_id}),
          .route = parts_.env.RouteOf(window, before.route),
          .note = parts_.notes.NoteFor(window.ID()),
          .on_mac = before.on_mac,
          .checkpoint = checkpoint.text,
          .checkpoint_at_ms = checkpoint.text.empty() ? 0 : UnixMs(checkpoint.at),
          .view = chat ? View::kChat : View::kNative,
          .chat_settings = chat && settings.empty() ? before.chat_settings : settings};
}

}  // namespace orvane::session
