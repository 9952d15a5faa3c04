#include "agents/codex/codex.h"

#include "agents/transcript/titles.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/process.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

constexpr size_t kListedHeadBytes = 64 * KiB;
constexpr size_t kMaxIndexLineBytes = 1 * MiB;

Path codexHome() {
  const std::string home = GetEnv("CODEX_HOME");
  return home.empty() ? HomeDir() / ".codex" : CleanPath(home);
}

Path sessionsRoot() { return codexHome() / "sessions"; }

void collectRollouts(const Path& directory, std::vector<HistoryFile>& files) {
  for (const DirEntry& entry : TryListDir(directory)) {
    if (entry.is_dir) collectRollouts(entry.path, files);
    if (CodexRolloutID(entry.path).empty()) continue;
    if (auto file = HistoryFile::At(entry.path)) files.push_back(std::move(*file));
  }
}

std::vector<HistoryFile> rolloutsUnder(const Path& root) {
  std::vector<HistoryFile> files;
  collectRollouts(root, files);
  return WithoutEmpty(std::move(files));
}

// A version-7 UUID begins with the time at which it was made.
std::optional<Time> uuidV7Time(std::string_view id) {
  constexpr size_t kDigits = 32, kTimeDigits = 12;
  const std::string digits = ReplaceAll(id, "-", "");
  if (digits.size() != kDigits || digits[kTimeDigits] != '7') return std::nullopt;
  const auto ms = ParseInt(digits.substr(0, kTimeDigits), 16);
  return ms ? std::optional(FromUnixMs(*ms)) : std::nullopt;
}

// Looks `depth` levels of folders down, the newest dates first.
Path findRollout(const Path& directory, const std::string& id, int depth) {
  if (depth == 0) {
    const std::string suffix = "-" + id + ".jsonl";
    for (const DirEntry& entry : TryListDir(directory)) {
      if (entry.name.starts_with("rollout-") && entry.name.ends_with(suffix)) return entry.path;
    }
    return {};
  }
  std::vector<Path> dates = Subdirectories(directory);
  std::ranges::reverse(dates);
  for (const Path& date : dates) {
    if (Path found = findRollout(date, id, depth - 1); !found.empty()) return found;
  }
  return {};
}

Path searchRollout(const Path& root, const std::string& id) {
  constexpr int kDateLevels = 3;
  if (const auto created = uuidV7Time(id)) {
    const TimeZone zone = TimeZone::Local();
    const CivilTime date = zone.Civil(*created);
    for (const int days : {0, -1, 1}) {
      const Time noon = zone.At({date.year, date.month, date.day + days, 12});
      if (Path found = findRollout(root / zone.Format("%Y/%m/%d", noon), id, 0); !found.empty()) return found;
    }
  }
  return findRollout(root, id, kDateLevels);
}

struct IndexLine {
  std::string id, thread_name;

  void Fields(json::Fields& field) {
    field("id", id);
    field("thread_name", thread_name);
  }
};

using ThreadNames = std::shared_ptr<const std::map<std::string, std::string>>;

void refreshThreadNames(File& file, uint64_t, ThreadNames& names) {
  std::map<std::string, std::string> titles;
  FindLine(file.path(), kMaxIndexLineBytes, [&](std::string_view text) {
    const IndexLine line = json::TryDecode<IndexLine>(text).value_or(IndexLine());
    if (!line.id.empty() && !IsBlank(line.thread_name)) titles[line.id] = TruncateTitle(line.thread_name);
    return false;
  });
  names = std::make_shared<decltype(titles)>(std::move(titles));
}

std::string tomlStrArray(Strings items) {
  for (std::string& item : items) item = Quote(item);
  return "[" + Join(items, ", ") + "]";
}

// The conversation whose rollout the process, or one that it started, holds open.
std::string openRollout(pid_t pid) {
  const Path root = RealPath(sessionsRoot()).value_or(sessionsRoot());  // as the links of its descriptors name it
  for (const pid_t process : ProcessTree(pid)) {
    for (const Path& file : OpenFiles(process)) {
      const std::string id = IsWithin(root, file) ? CodexRolloutID(file) : "";
      if (!id.empty()) return id;
    }
  }
  return "";
}

}  // namespace

CodexAgent::CodexAgent()
    : HeadlessAgent({.bin = "codex",
                     .label = "Codex",
                     .vendor = "OpenAI",
                     .install_script = "https://chatgpt.com/codex/install.sh",
                     .install_shell = "sh",
                     .resume_flag = "resume",
                     .resume_latest = {"resume", "--last"},
                     .mcp = true}) {}

std::string CodexRolloutID(const Path& path) {
  static const Regex rollout(R"(^rollout-.*-(.{36})\.jsonl$)");
  const std::string name = path.filename();
  const auto match = rollout.Find(name);
  return match && IsUuid(match->at(1)) ? std::string(match->at(1)) : "";
}

Strings CodexAgent::MCPArgs(const std::vector<MCPServer>& servers) const {
  Strings args;
  for (const MCPServer& server : servers) {
    if (server.name.empty() || server.command.empty()) continue;
    const auto set = [&](std::string_view key, const auto& value) {
      Append(args, {"-c", fmt::format("mcp_servers.{}.{}={}", server.name, key, value)});
    };
    set("command", Quote(server.command));
    set("args", tomlStrArray(server.args));
    if (!server.enabled_tools.empty()) set("enabled_tools", tomlStrArray(server.enabled_tools));
    if (!server.approval_mode.empty()) set("default_tools_approval_mode", Quote(server.approval_mode));
    if (server.tool_timeout_sec > 0) set("tool_timeout_sec", server.tool_timeout_sec);
  }
  return args;
}

std::string CodexAgent::ResolveSessionID(const std::string& cwd, int pid) const {
  // Codex keeps the rollout of its conversation open while it runs: a newer one of the folder may be another's, as an
  // automation step's, and until the agent has begun its own it has none.
  if (pid > 0 && ProcessAlive(pid)) return openRollout(pid);
  std::vector<HistoryFile> rollouts = rolloutsUnder(sessionsRoot());
  std::ranges::sort(rollouts, std::greater(), &HistoryFile::modified);
  for (const HistoryFile& rollout : rollouts) {
    if (FindCwd(FileFirstLine(rollout.path)) == cwd) return CodexRolloutID(rollout.path);
  }
  return "";
}

Path CodexAgent::TranscriptPath(const std::string&, const std::string& session_id) const {
  static Guarded<std::map<std::string, Path>> known;
  if (!FitsInFileName(session_id) || session_id.find_first_of("*?[") != std::string::npos) return {};
  Path path = ValueOr(*known.Lock(), session_id);
  if (Exists(path)) return path;

  path = searchRollout(sessionsRoot(), session_id);
  if (path.empty()) {
    known.Lock()->erase(session_id);
  } else {
    known.Lock()->insert_or_assign(session_id, path);
  }
  return path;
}

std::string CodexAgent::SessionTitle(const std::string&, const std::string& session_id) const {
  static FileCache<ThreadNames> cache(refreshThreadNames);
  const auto names = cache.Get(OrNowhere([] { return codexHome() / "session_index.jsonl"; }));
  return names ? ValueOr(**names, session_id) : "";
}

std::vector<SessionInfo> CodexAgent::ListSessions() const {
  std::vector<SessionInfo> sessions;
  for (const HistoryFile& rollout : HistoryFiles()) {
    const auto cwd = FindCwd(FileFirstLine(rollout.path, kListedHeadBytes));
    const std::string id = CodexRolloutID(rollout.path);
    if (cwd) sessions.push_back(rollout.Session(id, *cwd, SessionTitle(*cwd, id)));
  }
  return sessions;
}

std::vector<HistoryFile> CodexAgent::HistoryFiles() const { return rolloutsUnder(OrNowhere(sessionsRoot)); }

}  // namespace orvane::agents
