/*
 * Keeps the latest limits of each agent in memory and mirrors them to a JSON file. Header readings
 * and background probes both end in `put`, which stamps and stores them and sees that one save
 * task runs. A snapshot starts the probes that are due and returns what is held, without waiting
 * for them. The lock guards the figures and the save flags, and is released while the file is
 * written.
 */
#include "session/limits/store.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "host/login_path.h"
#include "rpc/message.h"

namespace orvane::session {
namespace {

constexpr Duration kProbeEvery = 5min;
constexpr Duration kProbeTimeout = 30s;
constexpr Duration kFlushTimeout = 2s;

struct LimitsFile {
  std::vector<json::Raw> agents;
  void Fields(json::Fields& field) { field("agents", agents); }
};

int displayRank(const api::AgentLimits& limits) {
  return limits.agent() == "codex" ? 1 : limits.agent() == "grok" ? 2 : limits.agent() == "agy" ? 3 : 0;
}

}  // namespace

LimitsStore::LimitsStore(const Path& data_dir, const Clock& clock) : path_(data_dir / "limits.json"), clock_(clock) {
  for (const Path& stale : Glob(data_dir, "limits.json.*.tmp")) {
    if (const auto error = Try([&] { Remove(stale); })) {
      log::Debug("limits: временный файл не удалён", "path", stale, "err", *error);
    }
  }
  load();
}

void LimitsStore::ObserveClaude(const HeaderGetter& get) {
  if (auto limits = ClaudeFromHeaders(get)) put(std::move(*limits));
}

std::vector<api::AgentLimits> LimitsStore::Snapshot() {
  refresh("agy", ProbeAgy);
  refresh("codex", ProbeCodex);
  refresh("grok", ProbeGrok);

  std::vector<api::AgentLimits> all;
  // The loop works on a copy, so clearing an expired window changes this answer and not what is
  // stored.
  for (auto& [agent, limits] : state_.Copy().agents) {
    for (api::LimitWindow& window : *limits.mutable_windows()) {
      // With the clock at 1000, a window that resets at 1000 is cleared, while one at 1001 or
      // without a reset time keeps its figure.
      if (window.resets_at_ms() <= 0 || window.resets_at_ms() > clock_.NowMs()) continue;
      window.clear_used_percent();
      window.clear_resets_at_ms();
    }
    all.push_back(std::move(limits));
  }
  std::ranges::stable_sort(all, {}, displayRank);
  return all;
}

void LimitsStore::Flush(const Context& ctx) {
  const Context limit = ctx.WithTimeout(kFlushTimeout);
  auto state = state_.Lock();
  if (!saved_.Wait(limit, state, [&] { return !state->saving; })) {
    log::Warn("limits: запись снимка не дождались", "err", limit.Err());
  }
}

void LimitsStore::load() {
  for (const json::Raw& entry : json::DecodeLoosely<LimitsFile>(TryReadFile(path_, MiB).value_or("")).agents) {
    api::AgentLimits limits;
    // A bad entry is dropped alone, and the others still load.
    if (Try([&] { rpc::FromJson(entry.text, limits, rpc::UnknownFields::kRefuse); }) || limits.agent().empty())
      continue;
    state_.Lock()->agents[limits.agent()] = limits;
  }
}

void LimitsStore::put(api::AgentLimits limits) {
  limits.set_updated_at_ms(clock_.NowMs());
  const auto state = state_.Lock();
  state->agents[limits.agent()] = limits;
  state->unsaved = true;
  if (state->saving) return;
  // The task cannot take the lock before `put` returns. Should Go throw, `saving` stays false and
  // the next `put` tries again.
  tasks_.Go("limits", [this](const Context&) { saveLoop(); });
  state->saving = true;
}

// What changes during a write goes out in one further write.
void LimitsStore::saveLoop() {
  auto state = state_.Lock();
  while (std::exchange(state->unsaved, false)) {
    const auto agents = state->agents;
    state.unlock();
    const auto error = Try([&] {
      LimitsFile file;
      for (const auto& [agent, limits] : agents) file.agents.push_back({rpc::ToJson(limits)});
      WriteFileAtomic(path_, json::Encode(file));
    });
    if (error) log::Debug("limits: не записан", "err", *error);
    state.lock();
  }
  // Cleared under the same lock as the last look at `unsaved`, so a `put` is either seen by this
  // loop or starts a new one.
  state->saving = false;
  saved_.NotifyAll();
}

// A probe is over long before the next is due, so no agent ever has two.
void LimitsStore::refresh(const std::string& bin, Probe probe) {
  const auto state = state_.Lock();
  const auto [tried, never] = state->tried.try_emplace(bin);
  if (!never && clock_.Monotonic() - tried->second < kProbeEvery) return;
  // Noted before the probe runs, so a program that is missing or fails is also left alone for five
  // minutes.
  tried->second = clock_.Monotonic();
  tasks_.Go("limits probe", [this, bin, probe](const Context& ctx) {
    const auto program = host::LookPathLogin(bin);
    if (!program) return;
    if (const auto error = Try([&] { put(probe(ctx.WithTimeout(kProbeTimeout), *program)); })) {
      log::Debug("limits: опрос не удался", "agent", bin, "err", *error);
    }
  });
}

}  // namespace orvane::session
