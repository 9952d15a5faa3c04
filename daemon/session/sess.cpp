#include "session/sess.h"

#include <csignal>

#include "agents/agent.h"

namespace orvane::session {
namespace {

constexpr Duration kTermGrace = 3s;
constexpr Duration kKillWait = 2s;

// Returns those that outlived `limit`.
Windows signalAndWait(const Context& ctx, Windows windows, int signal, Duration limit) {
  // A failure here means that the window has just ended, or shows below as a survivor.
  for (const SessPtr& window : windows) Try([&] { window->Kill(signal); });
  const Context waiting = ctx.WithTimeout(limit);
  std::erase_if(windows, [&](const SessPtr& window) { return window->Done().Wait(waiting); });
  return windows;
}

}  // namespace

WindowType NormalizeWindowType(WindowType hinted, const Strings& argv) {
  if (hinted != WindowType::kUnspecified) return hinted;
  const bool shell =
      argv.empty() || IsOneOf(BaseName(argv[0]), {"sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh", "csh"});
  return shell ? WindowType::kTerminal : WindowType::kAgent;
}

const agents::Agent* AgentOf(const Strings& argv) { return argv.empty() ? nullptr : agents::ByBin(BaseName(argv[0])); }

void Sess::NoteKill(std::string by) {
  if (const auto killed_by = killed_by_.Lock(); killed_by->empty()) *killed_by = std::move(by);
}

void Terminate(const Context& ctx, const Windows& windows, const std::string& by) {
  for (const SessPtr& window : windows) window->NoteKill(by);
  const Windows stubborn = signalAndWait(ctx, windows, SIGTERM, kTermGrace);
  if (!stubborn.empty()) ctx.Check();  // a caller that leaves must not cut a program's time to save its work short
  const Windows survivors = signalAndWait(ctx, stubborn, SIGKILL, kKillWait);
  if (survivors.empty()) return;
  ctx.Check();
  throw Error("session {} did not exit after SIGKILL", survivors[0]->ID());
}

}  // namespace orvane::session
