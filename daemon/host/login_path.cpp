/*
 * Asks the user's login shell for its PATH, keeps the answer in one process-wide cache and looks
 * programs up on it. The first need fills the cache; ResolveAgentBin and ResolveAgentBins may
 * start the shell again for a program that was not found. The environment helpers work on what
 * they are given, except InstallEnv, which puts the login PATH before the daemon's own.
 */
#include "host/login_path.h"

#include "base/collections.h"
#include "base/process.h"

namespace orvane::host {
namespace {

constexpr Duration kShellLimit = 5s;
constexpr Duration kBinsRefreshGap = 5s;

std::string runLoginShell(const std::string& shell, const char* mode) {
  constexpr std::string_view kBegin = "__ORVANE_PATH_BEGIN__", kEnd = "__ORVANE_PATH_END__";
  const std::string script = fmt::format(R"(printf '%s%s%s' '{}' "$PATH" '{}')", kBegin, kEnd);
  // In a session of its own: an interactive shell would otherwise reach for the daemon's terminal.
  const Command command{.argv = {shell, mode, "-c", script}, .group = Command::Group::kOwnSession};
  RunResult result;
  if (Try([&] { result = RunCommand(Timeout(kShellLimit), command, {.max_output_bytes = MiB}); })) return "";
  // Startup files may print text of their own, so only what stands between the marks counts:
  // "hello", begin mark, "/a:/b", end mark gives "/a:/b". Output without the end mark is dropped.
  const Halves at_end = Cut(result.out, kEnd);
  return result.ok() && at_end.found ? Trimmed(Cut(at_end.before, kBegin).after) : "";
}

std::string readLoginShellPath() {
  const std::string shell = GetEnv("SHELL");
  if (shell.empty()) return "";
  // Interactive first, since PATH is often set in files that only an interactive shell reads. If
  // that yields nothing, a plain login shell gets its own kShellLimit.
  const std::string path = runLoginShell(shell, "-lic");
  return path.empty() ? runLoginShell(shell, "-lc") : path;
}

struct Cache {
  std::optional<std::string> path;
  std::optional<Instant> bins_refreshed_at;
};

Locked<Cache> cache() {
  // Never destroyed, so a thread still running at exit can use it.
  static auto& cache = *new Guarded<Cache>;
  return cache.Lock();
}

// An empty reading never replaces a good one.
std::string refreshLoginShellPath() {
  // The shell runs before the lock is taken, so others can read the cached PATH meanwhile.
  std::string fresh = readLoginShellPath();
  const auto cached = cache();
  if (!fresh.empty() || !cached->path) cached->path = std::move(fresh);
  return *cached->path;
}

bool binsRefreshDue(bool cold) {
  const auto cached = cache();
  if (!cold && cached->bins_refreshed_at && MonotonicNow() - *cached->bins_refreshed_at < kBinsRefreshGap) return false;
  cached->bins_refreshed_at = MonotonicNow();
  return !cold;
}

}  // namespace

std::string LoginShellPath() {
  const auto cached = cache();
  // The lock is held while the shell runs, so threads that arrive together share one reading. An
  // empty answer is kept as well and not asked for again here.
  if (!cached->path) cached->path = readLoginShellPath();
  return *cached->path;
}

std::optional<Path> LookPathLogin(std::string_view name) {
  const auto found = LookPath(name);
  return found ? found : LookPath(name, LoginShellPath());
}

std::optional<Path> ResolveAgentBin(std::string_view name) {
  const auto found = LookPath(name, LoginShellPath());
  return found ? found : LookPath(name, refreshLoginShellPath());
}

std::map<std::string, bool> ResolveAgentBins(const Strings& names) {
  // Noted before the loop, whose lookups may fill the cache: a PATH read during this very call
  // need not be read twice.
  const bool cold = !cache()->path;
  std::map<std::string, bool> installed;
  Strings missing;
  for (const std::string& name : names) {
    installed[name] = LookPathLogin(name).has_value();
    if (!installed[name]) missing.push_back(name);
  }
  if (binsRefreshDue(cold) && !missing.empty()) {
    const std::string fresh = refreshLoginShellPath();
    for (const std::string& name : missing) installed[name] = LookPath(name, fresh).has_value();
  }
  return installed;
}

void ForgetAgentBins() {
  refreshLoginShellPath();
  // Counts as a refresh, so ResolveAgentBins does not start the shell again within the gap.
  cache()->bins_refreshed_at = MonotonicNow();
}

std::string MergePath(std::string_view primary, std::string_view secondary) {
  std::vector<std::string_view> folders;
  for (const std::string_view list : {primary, secondary}) {
    for (const std::string_view folder : Split(list, ":")) {
      // An empty entry in PATH would mean the current folder, so it is dropped. "/a::/b:/a" with
      // "/b:/c" gives "/a:/b:/c".
      if (!folder.empty() && !Has(folders, folder)) folders.push_back(folder);
    }
  }
  return Join(folders, ":");
}

Env WithPath(Env env, std::string_view path) {
  env = WithoutEnv(std::move(env), [](std::string_view name) { return name == "PATH"; });
  env.push_back(fmt::format("PATH={}", path));
  return env;
}

Env WithoutForeignMarkers(Env env) {
  return WithoutEnv(std::move(env), [](std::string_view name) {
    return name.starts_with("ZELLIJ") || name.starts_with("LC_TERMINAL") ||
           IsOneOf(name, {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_CHILD_SESSION",
                          "CLAUDE_CODE_MESSAGING_TOKEN", "CODEX_THREAD_ID", "ITERM_SESSION_ID", "TERM_SESSION_ID",
                          "TMUX", "TMUX_PANE", "KITTY_WINDOW_ID", "WEZTERM_PANE"});
  });
}

Env InstallEnv() { return WithPath(WithoutForeignMarkers(CurrentEnv()), MergePath(LoginShellPath(), GetEnv("PATH"))); }

}  // namespace orvane::host
