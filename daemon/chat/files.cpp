/*
 * Works out where a conversation's log lies, and reads and writes the small JSON files beside it.
 * LogPath builds a path from checked names, and ResolveLogPath may swap it for the log that a link
 * file names. The records share one reader that tells a missing file from a damaged one, and the
 * sync state has a previous version to fall back on. Backups are named by time, and pruned by the
 * time in their names.
 */
#include "chat/files.h"

#include "base/files.h"
#include "base/log.h"
#include "chat/event.h"

namespace orvane::chat {
namespace {

constexpr std::string_view kLogSuffix = ".jsonl", kBackupSuffix = ".bak";
constexpr size_t kKeptBackups = 3;
constexpr size_t kMaxScannedLineBytes = 64 * MiB;
constexpr size_t kMaxSmallFileBytes = 4 * MiB;
// Read as seconds this is some 31,700 years, and as nanoseconds under 17 minutes after 1970, so no
// present-day stamp falls on the wrong side.
constexpr int64_t kFirstNanosecondStamp = 1'000'000'000'000;  // a smaller stamp of a backup counts seconds

template <class Record>
std::optional<Record> readRecord(const Path& path) {
  const auto text = ReadFileIfExists(path, kMaxSmallFileBytes);
  if (!text) return std::nullopt;
  return Wrapping("chat: " + path.native(), [&] { return json::Decode<Record>(*text); });
}

// Lets HasConversation look at a line's kind without building the event's payload.
struct KindOnly {
  std::string kind;
  void Fields(json::Fields& field) { field("kind", kind); }
};

}  // namespace

Path LogPath(const Path& data_dir, std::string_view bin, std::string_view agent_session_id) {
  // Only the last part of the command counts, so "/opt/claude" and "claude" share one folder.
  const std::string agent = BaseName(bin);
  if (!IsIdentifier(agent) || !ValidSessionID(agent_session_id)) return {};
  return JoinPath(data_dir, fmt::format("chats/{}/{}{}", agent, agent_session_id, kLogSuffix));
}

Path ResolveLogPath(const Path& data_dir, std::string_view bin, std::string_view agent_session_id) {
  const Path path = LogPath(data_dir, bin, agent_session_id);
  const auto link = path.empty() ? std::nullopt : TryReadFile(LinkPath(path), kMaxSmallFileBytes);
  if (!link) return path;
  // Trim takes off the line feed that WriteLogLink adds.
  const Path target = Trim(*link);
  const std::string name = BaseName(target);
  // A link may lead only to an existing regular log in the same folder. Otherwise the plain path
  // is used, so a stale link costs nothing but the redirection.
  const bool is_sound = DirName(target) == DirName(path) && name.ends_with(kLogSuffix) &&
                        IsIdentifier(TrimSuffix(name, kLogSuffix)) && Stat(target).value_or(FileInfo{}).is_regular();
  return is_sound ? target : path;
}

Path ForkedLogPath(const Path& log_path, std::string_view window_id) {
  return fmt::format("{}.{}{}", TrimSuffix(log_path.native(), kLogSuffix), window_id, kLogSuffix);
}

void WriteLogLink(const Path& log_path, const Path& target) {
  WriteFileAtomic(LinkPath(log_path), target.native() + '\n');
}

void Meta::Fields(json::Fields& field) {
  field("id", id);
  field("workspace_id", workspace_id);
  field("chat_name", chat_name);
  field("bin", bin);
  field("argv", argv);
  field("cwd", cwd);
  field("window_type", window_type, json::kOmitEmpty);
  field("agent_session_id", agent_session_id, json::kOmitEmpty);
  field("log_path", log_path);
  field("socket", socket);
  field("pid", pid);
  field("created_at", created_at);
  field("cache_proxy_url", cache_proxy_url, json::kOmitEmpty);
  field("employee_id", employee_id, json::kOmitEmpty);
  field("usage_start", usage_start, json::kOmitEmpty);
}

std::optional<Meta> ReadMeta(const Path& window_dir) { return readRecord<Meta>(MetaPath(window_dir)); }

void WriteMeta(const Path& window_dir, const Meta& meta) {
  WriteFileAtomic(MetaPath(window_dir), json::Encode(meta, json::kIndented));
}

void SyncState::Fields(json::Fields& field) {
  field("transcript", transcript);
  field("size", size);
  field("mtime_ns", mtime_ns);
}

std::optional<SyncState> ReadSync(const Path& log_path) {
  const Path path = SyncPath(log_path);
  std::optional<SyncState> state;
  const auto damage = Try([&] { state = readRecord<SyncState>(path); });
  if (!damage) return state;
  // The version before the last one is older, so the log is brought up to the agent's history again.
  const auto previous = Try([&] { state = readRecord<SyncState>(PreviousPath(path)); });
  // A previous version that is missing leaves `state` empty without an error, so both are tested.
  // When neither version is usable, the caller gets the damage of the current one.
  if (!previous && state) {
    log::Warn("state file recovered from its previous version", "path", path, "damage", *damage);
    return state;
  }
  log::Error("state file lost: it cannot be read and no previous version can be recovered", "path", path, "damage",
             *damage);
  throw *damage;
}

void WriteSync(const Path& log_path, const SyncState& state) {
  // The kept version is what ReadSync falls back to.
  WriteFileAtomic(SyncPath(log_path), json::Encode(state), {.keep_previous = true});
}

bool HasConversation(const Path& log_path) {
  auto file = File::OpenRegular(log_path);
  if (!file) return false;
  BufferedReader lines(*file);
  while (const auto line = lines.ReadLine({}, kMaxScannedLineBytes)) {
    // Throwing keeps an unreadable log from passing for an empty one, which NeedsImport would
    // answer with an import.
    if (line->too_long) throw Error(ErrTooLarge).Wrap("chat: a line of {}", log_path);
    const std::string kind = json::DecodeLoosely<KindOnly>(line->text).kind;
    if (IsOneOf(kind, {UserMessage::kKind, AgentText::kKind, ToolCall::kKind})) return true;
  }
  return false;
}

Path BackupPath(const Path& log_path, Time now) {
  const auto named = [&](int64_t stamp) { return Path(fmt::format("{}.{}{}", log_path, stamp, kBackupSuffix)); };
  // Two backups within one second would share a name, so the second is stamped in nanoseconds.
  // Lstat also finds a dangling link, which takes up the name too.
  return Lstat(named(UnixSeconds(now))) ? named(UnixNs(now)) : named(UnixSeconds(now));
}

void PruneBackups(const Path& log_path) {
  const std::string prefix = BaseName(log_path) + '.';
  std::multimap<long double, Path> by_time;
  for (const DirEntry& entry : TryListDir(DirName(log_path))) {
    const auto stamp = ParseInt(TrimSuffix(TrimPrefix(entry.name, prefix), kBackupSuffix));
    // Formatting the number again must give the same name. "01" parses as 1 but formats as "1", so
    // such a file is not taken for a backup and is left alone.
    if (!stamp || entry.name != fmt::format("{}{}{}", prefix, *stamp, kBackupSuffix)) continue;
    // Both units are sorted as nanoseconds: 3000 becomes 3e12. Floating point is used because a
    // stamp just under the limit would give about 1e21, beyond an int64_t.
    by_time.emplace(*stamp < kFirstNanosecondStamp ? *stamp * 1e9L : *stamp, entry.path);
  }
  // The map's first entry is the oldest. It is erased whatever the removal achieved, so a backup
  // that cannot be deleted does not keep the loop going.
  for (; by_time.size() > kKeptBackups; by_time.erase(by_time.begin())) TryRemoveAll(by_time.begin()->second);
}

}  // namespace orvane::chat
